#pragma once
// Levelled logging: one text line of key=value pairs per record, on standard error by default.
//
//   log.warn("server identity changed; connection blocked", {{"server", addr}, {"err", err}});
//   -> time=2026-12-16T05:53:33.123Z level=WARN msg="server identity changed; connection blocked" server=...

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/error.h"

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

// The level a library logger starts with: QUORL_LOG_LEVEL ("debug", "info", "warn" or "error", in any case)
// when set to one of those, otherwise INFO. Read once when the library opens a handle.
inline constexpr const char* kLogLevelEnv = "QUORL_LOG_LEVEL";
Level levelFromEnv();

}  // namespace quorl::base
