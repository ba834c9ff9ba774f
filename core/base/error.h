#pragma once
// Errors as values. A sentinel is a fixed condition with an identity and a fixed text; an error is either
// empty (success) or a text plus the set of sentinels it wraps. Callers test identity with is(), never text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorl::base {

class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(const Sentinel& s);  // NOLINT: a sentinel is an error

  // An error with a text and no identity of its own.
  static Error msg(std::string text);

  bool ok() const { return !node_; }
  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;

  // True when this error is, or wraps, the sentinel.
  bool is(const Sentinel& s) const;
  // "context: <text>", keeping every identity.
  Error wrap(std::string_view context) const;

  // Builds an error from a text and the errors it wraps (used by errorf).
  static Error make(std::string text, const std::vector<const Error*>& wrapped);

 private:
  struct Node {
    std::string text;
    std::vector<const Sentinel*> sentinels;
  };
  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Sentinel& s) { return err.is(s); }

// Shared sentinels that carry no component prefix.
inline constexpr Sentinel ErrInvalidArgument{"invalid argument"};
inline constexpr Sentinel ErrBadState{"bad state"};
inline constexpr Sentinel ErrForbidden{"forbidden"};
inline constexpr Sentinel ErrInvalidConfig{"invalid config"};
// A cancelled or expired context.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// Appends `s` in double quotes with quotes, backslashes and control characters escaped (as %q writes it).
void appendQuoted(std::string& out, std::string_view s);

namespace detail {
using FmtArg = std::variant<std::string_view, int64_t, uint64_t, double, bool, const Error*>;

template <class T>
FmtArg toFmtArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return &v;
  } else if constexpr (std::is_same_v<D, Sentinel>) {
    static_assert(!std::is_same_v<D, Sentinel>, "wrap a sentinel as Error(s)");
    return int64_t{0};
  } else if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else {
    return std::string_view(v);
  }
}

std::string format(std::string_view fmt, const std::vector<FmtArg>& args, std::vector<const Error*>* wrapped);

// How a format verb may use an argument: 'e' an Error, 'i' an integer or bool, 'f' a floating-point number,
// 's' a text.
template <class T>
consteval char fmtArgClass() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>)
    return 'e';
  else if constexpr (std::is_integral_v<D>)
    return 'i';
  else if constexpr (std::is_floating_point_v<D>)
    return 'f';
  else
    return 's';
}

// Whether `fmt` fits arguments of the classes `args` (one fmtArgClass letter each): nullptr when it does,
// otherwise what is wrong.
constexpr const char* checkFormat(std::string_view fmt, std::string_view args) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (++i == fmt.size()) return "format string ends in a lone %";
    char verb = fmt[i];
    if (verb == '%') continue;
    if (verb != 's' && verb != 'd' && verb != 'x' && verb != 'q' && verb != 'v' && verb != 'w') {
      return "unknown format verb";
    }
    if (next == args.size()) return "more verbs than arguments";
    char arg = args[next++];
    if (verb == 'w' && arg != 'e') return "%w takes an Error";
    if (verb == 'd' && arg != 'i' && arg != 'f') return "%d takes a number";
  }
  return next == args.size() ? nullptr : "more arguments than verbs";
}

// Not constexpr on purpose: reaching it while checking a format string stops the compile, and its argument
// names the fault in the compiler's message.
void badFormatString(const char* why);
}  // namespace detail

// A format string whose verbs are checked against the argument types at compile time: one argument for each
// verb, only the verbs listed at sprintf, %w only for an Error and %d only for a number.
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& text) : text_(text) {  // NOLINT: built from a literal at each call
    constexpr char args[] = {detail::fmtArgClass<Args>()..., '\0'};
    if (const char* why = detail::checkFormat(text_, std::string_view(args, sizeof...(Args)))) {
      detail::badFormatString(why);
    }
  }

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The format string for these arguments, kept out of template argument deduction.
template <class... Args>
using FormatFor = FormatString<std::type_identity_t<Args>...>;

// printf-like formatting with %s %d %x %q %v %w %%: %w takes an Error and keeps its identity, %q quotes a
// text, %x writes an integer or text in lower-case hex, %v writes any argument as %s or %d would.
template <class... Args>
std::string sprintf(FormatFor<Args...> fmt, const Args&... args) {
  return detail::format(fmt.text(), {detail::toFmtArg(args)...}, nullptr);
}

template <class... Args>
Error errorf(FormatFor<Args...> fmt, const Args&... args) {
  std::vector<const Error*> wrapped;
  std::string text = detail::format(fmt.text(), {detail::toFmtArg(args)...}, &wrapped);
  return Error::make(std::move(text), wrapped);
}

// A value or an error. Result<void> is spelled Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorl::base
