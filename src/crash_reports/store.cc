/*
 * Keeps crash reports in memory and mirrors them to a small file, under one lock. The ordinary
 * operations wait for the lock, stop if it is poisoned, take in what the signal handler left in
 * the spill, change the list, rebuild its written text and save that text. The two recording paths
 * try the lock once and give up. The signal path never touches the list: it formats into a fixed
 * slot and writes the prepared text plus the slots to disk. The written text must therefore match
 * the list whenever the lock is released.
 */
#include "crash_reports/store.hh"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "crash_reports/strict_json.hh"
#include "uvo_settings.hh"

namespace uvo::crash_reports {
namespace {

// The order of the tests matters: for a future date the unsigned subtraction would wrap to a huge
// age. With now = 1,000,000, a report of 395,201 is 604,799 seconds old and stays, while one of
// 395,200 has reached the limit and goes.
bool alive(std::uint64_t created_at, std::uint64_t now) {
  return created_at <= now && now - created_at < max_age_seconds;
}

// Never destroyed: a failure during the exit of the process still finds the store whole.
union StoreHolder {
  // The empty destructor is what keeps the member alive, since a union does not destroy its
  // members by itself.
  constexpr StoreHolder() : store() {}
  ~StoreHolder() {}
  CrashReportStore store;
};
// constinit makes the compiler reject any change that would need run-time initialization, so code
// running before main can already use the store.
constinit StoreHolder global_store;

// Uses only plain system calls and no allocation, because the signal path calls it too. On false
// the buffer may be partly filled and must not be used.
bool random_bytes(unsigned char* out, std::size_t n) noexcept {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else break;
  }
  // Anything but a full buffer falls through to the device file, which starts again from the first
  // byte.
  if (got == n) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) got += static_cast<std::size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else break;
  }
  ::close(fd);
  return got == n;
}

// The whole file when it is a regular file of at most limit bytes; none otherwise.
std::optional<std::string> read_limited(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one; the fstat check below then turns both away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the limit, so a file that grew since fstat is refused too.
  std::string bytes(limit + 1, '\0');
  std::size_t total = 0;
  bool failed = false;
  while (total < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (r > 0) total += static_cast<std::size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else {
      // Zero is the normal end of the file; only a negative result counts as a failure.
      failed = r < 0;
      break;
    }
  }
  ::close(fd);
  if (failed || total > limit) return std::nullopt;
  bytes.resize(total);
  return bytes;
}

// Answers 0 or an errno. A write may take only part of the bytes, so the view shrinks by what was
// taken: 100 bytes with 60 accepted leaves a second write of 40.
int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return 0;
}

// Flushes the folder of path, so the rename that just happened survives a power cut too.
void sync_parent(const char* path) noexcept {
  // A stack buffer, since the signal path gets here and must not allocate.
  char dir[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return;
  // Keeps the slash itself only for a file directly under the root: "/a/b" gives "/a" and "/b"
  // gives "/".
  const std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  // Equal is refused as well, because the terminating zero needs a byte.
  if (n >= sizeof dir) return;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

CrashReportStore& crash_report_store() noexcept { return global_store.store; }

std::uint64_t now_seconds() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

// Trimming cuts from the front, where the earliest added reports stand: a list of 18 loses its
// first two. Order in the list decides here, not the dates.
void prune_crash_reports(std::vector<Envelope>& list, std::uint64_t now) {
  std::erase_if(list, [now](const Envelope& e) { return !alive(e.created_at, now); });
  if (list.size() > max_reports) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max_reports));
}

void remove_acknowledged(std::vector<Envelope>& list, const std::vector<std::string>& ids) {
  std::erase_if(list, [&](const Envelope& e) { return std::find(ids.begin(), ids.end(), e.id) != ids.end(); });
}

// Accepts exactly a two-element list such as [true,null] or [false,"some id"]. The account is
// taken as any string here; init() sanitizes it afterwards.
Result<CrashReportContext> context_from_json(std::string_view bytes) {
  using Token = JsonCursor::Token;
  JsonCursor in(bytes);
  CrashReportContext context;
  bool first = true;
  if (in.next() != Token::array || !in.expect('[')) return error("expected a list");
  if (!in.next_element(first) || in.next() != Token::boolean || !in.read_bool(context.enabled))
    return error("expected the flag");
  if (!in.next_element(first)) return error("expected the account");
  if (in.next() == Token::null) {
    if (!in.read_null()) return error(in.why());
  } else if (in.next() == Token::string) {
    context.account_id.emplace();
    if (!in.read_string(*context.account_id)) return error(in.why());
  } else {
    return error("expected a string or null");
  }
  // next_element answers false both for the closing bracket and for a fault, so the refusal has to
  // be asked for separately.
  if (in.next_element(first) || in.refused()) return error("expected two elements");
  if (!in.at_end()) return error("trailing characters");
  return context;
}

// Writes the same two-element form that context_from_json reads; the two must change together.
std::string context_to_json(const CrashReportContext& context) {
  std::string out = context.enabled ? "[true," : "[false,";
  if (context.account_id) put_json_string(out, *context.account_id);
  else out += "null";
  out += "]";
  return out;
}

int write_file_replacing(const char* target, const char* temp, const std::string_view* chunks,
                         std::size_t count) noexcept {
  // O_TRUNC discards whatever an earlier failed attempt left in the temporary file, and O_NOFOLLOW
  // makes the open fail if that name is a symbolic link.
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int err = 0;
  for (std::size_t i = 0; i < count && err == 0; ++i) err = write_all(fd, chunks[i]);
  // The data must reach the device before the rename; otherwise a power cut could leave the new
  // name pointing at incomplete content.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The file is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return err;
  if (::rename(temp, target) != 0) return errno;
  sync_parent(target);
  return 0;
}

CrashReportStore::Hold::Hold(CrashReportStore& store)
    : store_(store), unwinding_at_entry_(std::uncaught_exceptions()) {
  // Only a failing thread's hook holds the lock for long (one save); waiting in short naps keeps
  // the release path a plain store that a signal handler may do.
  while (!store_.try_lock()) {
    // One million nanoseconds, that is, one millisecond per nap.
    timespec nap{0, 1'000'000};
    ::nanosleep(&nap, nullptr);
  }
}

CrashReportStore::Hold::~Hold() {
  // Comparing with the count taken at entry, rather than with zero, lets a Hold created during
  // some other unwinding finish normally. The flag is set before the unlock so that the next
  // holder sees it.
  if (std::uncaught_exceptions() > unwinding_at_entry_) store_.poisoned_.store(true);
  store_.unlock();
}

bool CrashReportStore::Hold::poisoned() const { return store_.poisoned_.load(); }

// The acquire here pairs with the release in unlock(), so a new holder sees everything the
// previous one wrote.
bool CrashReportStore::try_lock() noexcept {
  bool expected = false;
  return held_.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void CrashReportStore::unlock() noexcept { held_.store(false, std::memory_order_release); }

// Moves the handler's reports to the end of the list; the caller holds the lock. Callers run it
// before their own change, so that clearing or acknowledging covers these reports too.
void CrashReportStore::fold_spill() {
  for (std::size_t i = 0; i < spill_count_; ++i) {
    const Spill& s = spill_[i];
    // A slot holds one bare object, so brackets turn it into a one-element list for the ordinary
    // parser. A slot that does not parse is dropped.
    auto parsed = envelopes_from_json("[" + std::string(s.text.data(), s.size) + "]");
    if (parsed) list_.insert(list_.end(), parsed->begin(), parsed->end());
  }
  spill_count_ = 0;
  if (list_.size() > max_reports) list_.erase(list_.begin(), list_.end() - static_cast<std::ptrdiff_t>(max_reports));
}

// Must follow each change of the list, because save() and the signal handler read only this text.
// Entries keep offsets instead of pointers, as the text may move while growing: reports of 300 and
// 250 bytes begin at 0 and 300.
void CrashReportStore::rebuild_view() {
  std::string text;
  std::array<ViewEntry, max_reports> view{};
  std::size_t count = 0;
  const std::size_t start = list_.size() > max_reports ? list_.size() - max_reports : 0;
  for (std::size_t i = start; i < list_.size(); ++i) {
    ViewEntry& e = view[count++];
    e.begin = text.size();
    text += envelope_to_json(list_[i]);
    e.size = text.size() - e.begin;
    e.created_at = list_[i].created_at;
  }
  // Everything that can throw has happened by now, so a failed allocation leaves the former view
  // whole.
  view_text_.swap(text);
  view_ = view;
  view_count_ = count;
}

Result<void> CrashReportStore::save() {
  if (!file_backed_) return {};
  // Room for the fullest case: 16 reports, 15 commas and 2 brackets make 33 chunks.
  std::array<std::string_view, 2 * max_reports + 1> chunks;
  std::size_t n = 0;
  chunks[n++] = "[";
  for (std::size_t i = 0; i < view_count_; ++i) {
    if (i > 0) chunks[n++] = ",";
    chunks[n++] = std::string_view(view_text_).substr(view_[i].begin, view_[i].size);
  }
  chunks[n++] = "]";
  if (const int err = write_file_replacing(list_path_.c_str(), temp_path_.c_str(), chunks.data(), n); err != 0)
    return error(std::strerror(err));
  return {};
}

// Shares the temporary file with save(), which works because both run under the lock. Needs the
// paths that init() sets.
void CrashReportStore::write_context() {
  const std::string text = context_to_json({enabled_, account_id_});
  const std::string_view chunk = text;
  (void)write_file_replacing(context_path_.c_str(), temp_path_.c_str(), &chunk, 1);
}

void CrashReportStore::init(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return;
  std::error_code ec;
  // Like the data folder, the user's alone; a folder that already exists keeps its modes.
  if (std::filesystem::create_directories(*folder, ec)) {
    std::error_code ignored;
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, ignored);
  }
  if (ec || !std::filesystem::is_directory(*folder, ec)) return;
  // The paths are built before the lock is taken, so an exception here cannot poison the store.
  const std::string list_path = (*folder / list_file_name).string();
  const std::string context_path = (*folder / context_file_name).string();
  const std::string temp_path = (*folder / temp_file_name).string();

  Hold held(*this);
  // Once connected, reading the files again would add their reports a second time.
  if (held.poisoned() || file_backed_) return;
  fold_spill();
  // A readable context replaces the flag and account in memory; a missing, oversized or malformed
  // one leaves them as they are.
  if (auto bytes = read_limited(context_path, context_file_limit)) {
    if (auto context = context_from_json(*bytes)) {
      enabled_ = context->enabled;
      account_id_ = sanitize_account_id(context->account_id);
    }
  }
  if (auto bytes = read_limited(list_path, list_file_limit)) {
    if (auto loaded = envelopes_from_json(*bytes)) {
      prune_crash_reports(*loaded, now_seconds());
      // Reports recorded before this point go behind the stored ones, so the trim keeps them.
      loaded->insert(loaded->end(), std::make_move_iterator(list_.begin()), std::make_move_iterator(list_.end()));
      list_ = std::move(*loaded);
    }
  }
  list_path_ = list_path;
  context_path_ = context_path;
  temp_path_ = temp_path;
  // Set before the save() below, which does nothing without it.
  file_backed_ = true;
  // With the stored flag off, the empty list is also what gets saved, so old reports leave the
  // disk as well.
  if (!enabled_) list_.clear();
  prune_crash_reports(list_, now_seconds());
  rebuild_view();
  (void)save();
}

// Reports stay in the store after being handed out; only acknowledge(), a prune or an opt-out
// removes them.
std::vector<Envelope> CrashReportStore::pending() {
  Hold held(*this);
  if (held.poisoned()) return {};
  fold_spill();
  prune_crash_reports(list_, now_seconds());
  rebuild_view();
  (void)save();
  return list_;
}

void CrashReportStore::acknowledge(const std::vector<std::string>& ids) {
  // An oversized request is ignored as a whole, not cut down to its first 16 ids.
  if (ids.size() > max_acknowledged_ids) return;
  Hold held(*this);
  if (held.poisoned()) return;
  fold_spill();
  remove_acknowledged(list_, ids);
  rebuild_view();
  (void)save();
}

void CrashReportStore::configure(bool allowed, const std::optional<std::string>& account_id) {
  Hold held(*this);
  if (held.poisoned()) return;
  fold_spill();
  enabled_ = allowed;
  account_id_ = sanitize_account_id(account_id);
  if (!allowed) list_.clear();
  // Needed even when reports stay allowed, since fold_spill() may have lengthened the list.
  rebuild_view();
  // Saving the now empty list erases the reports on disk.
  if (!allowed) (void)save();
  if (file_backed_) write_context();
}

void CrashReportStore::record_panic(std::vector<Frame> frames) noexcept {
  // Waiting could last forever, because the failing thread may itself be the holder.
  if (!try_lock()) return;
  // A guard of its own instead of Hold, which would wait for the lock and could poison it.
  struct Release {
    CrashReportStore* store;
    ~Release() { store->unlock(); }
  } release{this};
  if (poisoned_.load() || !enabled_) return;
  try {
    std::array<unsigned char, 16> random{};
    // Drawn before the list is touched, so a failure here changes nothing.
    if (!random_bytes(random.data(), random.size())) return;
    fold_spill();
    const auto id = uuid_v4_text(random);
    Envelope e;
    e.id.assign(id.data(), id.size());
    e.created_at = now_seconds();
    e.report = Report{std::string(native_runtime_word), std::string(panic_word), settings::version, settings::build,
                      std::string(panic_word), std::move(frames)};
    e.account_id = account_id_;
    list_.push_back(std::move(e));
    prune_crash_reports(list_, now_seconds());
    rebuild_view();
    (void)save();
  } catch (...) {
    // Out of memory while failing: the report is lost, the failure goes on.
  }
}

// May interrupt any code, so it works with stack arrays, fixed slots and already written text.
// Each early exit unlocks by hand. With all four slots taken, nothing more is recorded until
// another operation folds them in.
void CrashReportStore::record_panic_in_signal() noexcept {
  if (!try_lock()) return;
  if (poisoned_.load() || !enabled_ || spill_count_ == spill_slots) {
    unlock();
    return;
  }
  std::array<unsigned char, 16> random{};
  if (!random_bytes(random.data(), random.size())) {
    unlock();
    return;
  }
  const auto id = uuid_v4_text(random);
  Spill& spill = spill_[spill_count_];
  FixedText out(spill.text.data(), spill.text.size());
  const std::uint64_t created_at = now_seconds();
  const ReportView report{native_runtime_word, panic_word, settings::version, settings::build, panic_word, nullptr, 0};
  // The pointer passed below, not the text, tells no account (null) from a present one; this view
  // has to outlive that call.
  const std::string_view account = account_id_ ? std::string_view(*account_id_) : std::string_view();
  put_envelope(out, std::string_view(id.data(), id.size()), created_at, report, account_id_ ? &account : nullptr);
  // A report that did not fit is abandoned simply by not counting its slot.
  if (!out.ok()) {
    unlock();
    return;
  }
  spill.size = out.size();
  spill.created_at = created_at;
  // From here on the slot is part of the store, so the next operation takes it in even if the
  // write below fails.
  ++spill_count_;

  if (file_backed_) {
    // The stored list followed by the spill, by the same rules as a prune.
    const std::uint64_t now = now_seconds();
    std::array<std::string_view, max_reports + spill_slots> kept;
    std::size_t n = 0;
    for (std::size_t i = 0; i < view_count_; ++i)
      if (alive(view_[i].created_at, now))
        kept[n++] = std::string_view(view_text_.data() + view_[i].begin, view_[i].size);
    for (std::size_t i = 0; i < spill_count_; ++i)
      if (alive(spill_[i].created_at, now)) kept[n++] = std::string_view(spill_[i].text.data(), spill_[i].size);
    // Skips the oldest entries: 16 from the view and 2 from the spill make n = 18, so writing
    // starts at index 2 and 16 remain, which is what the chunk array is sized for.
    const std::size_t from = n > max_reports ? n - max_reports : 0;
    std::array<std::string_view, 2 * max_reports + 1> chunks;
    std::size_t m = 0;
    chunks[m++] = "[";
    for (std::size_t i = from; i < n; ++i) {
      if (i > from) chunks[m++] = ",";
      chunks[m++] = kept[i];
    }
    chunks[m++] = "]";
    (void)write_file_replacing(list_path_.c_str(), temp_path_.c_str(), chunks.data(), m);
  }
  unlock();
}

}  // namespace uvo::crash_reports
