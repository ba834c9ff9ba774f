#pragma once
// Levelled logging: one text line of key=value pairs per record, on standard error by default.
//
//   log.warn("server identity changed; connection blocked", {{"server", addr}, {"err", err}});
//   -> time=2026-12-16T05:53:33.123Z level=WARN msg="server identity changed; connection blocked" server=...

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/sync.h"

namespace quorl::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
};

// Holds back repeats of one record: of the records with the same level and message, the first kBurst in each
// window of kWindow are written and the rest only counted; the next one written carries that count as
// suppressed=N. A flood of one event then costs a few lines instead of one line per event. Thread-safe.
class RepeatLimiter {
 public:
  static constexpr uint64_t kBurst = 10;
  static constexpr std::chrono::seconds kWindow{10};

  // Whether to write the record now; when it is, `suppressed` is how many were held back since the last one
  // written.
  bool admit(Level level, std::string_view msg, Clock::time_point now, uint64_t& suppressed);

 private:
  struct Entry {
    Clock::time_point windowStart;
    uint64_t written = 0;
    uint64_t held = 0;
  };
  static constexpr size_t kMaxEntries = 1024;  // messages are nearly always fixed texts; this is a safety net
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Writes one finished line (without the trailing newline).
using LogSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // INFO on standard error.
  Logger();
  Logger(LogSink sink, Level min);

  // A logger that adds these attributes to every record.
  Logger with(std::initializer_list<Attr> attrs) const;

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

  bool enabled(Level level) const;

  // Formats one record as it would be written (exposed for tests).
  static std::string formatLine(Level level, std::string_view msg, const std::vector<Attr>& attrs);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> base_;
};

// The sink for standard error; lines from several threads never interleave.
LogSink stderrSink();

}  // namespace quorl::base
