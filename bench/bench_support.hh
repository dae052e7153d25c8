// Shared by the native benchmarks: identifiers, record times and files of generated datasets.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// A UUID-shaped identifier, unique per kind and number.
inline std::string id(unsigned kind, unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", kind, n);
  return buf;
}

// The record time form: ISO 8601 UTC with milliseconds.
inline std::string iso(long long ms) {
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(ms / 1000));
  const auto d = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(d);
  const std::chrono::hh_mm_ss hms(t - d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), (long long)hms.hours().count(), (long long)hms.minutes().count(),
                (long long)hms.seconds().count(), ms % 1000);
  return buf;
}

inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace bench
