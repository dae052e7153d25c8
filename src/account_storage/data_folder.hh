#pragma once

#include <filesystem>
#include <type_traits>
#include <utility>

#include "common/result.hh"
#include "installation_lock.hh"
#include "storage/data_root.hh"
#include "storage/files.hh"

namespace uvo {

// How every command and every placement save reaches the data folder: resolve it, take the
// DataFolderGuard, resolve it once more, clear what killed writers left (at the first opening, then
// at most hourly) and run work(root) with
// that path; the guard is dropped when work returns, on success and on error alike. work answers
// a Result.
template <class Work>
auto with_data_folder(Work&& work) -> std::invoke_result_t<Work, const std::filesystem::path&> {
  auto root = resolve_data_root();
  if (!root) return std::move(root).take_error();
  auto guard = lock_data_folder(*root);
  if (!guard) return std::move(guard).take_error();
  auto again = resolve_data_root();
  if (!again) return std::move(again).take_error();
  remove_stale_temporaries_now_and_then(guard->root());
  return std::forward<Work>(work)(static_cast<const std::filesystem::path&>(*again));
}

}  // namespace uvo
