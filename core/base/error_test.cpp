/*
 * Covers error values, the formatter behind them, the format check and Result. The central rule
 * under test is that identity follows the sentinel and not the wording, through wrapping, nesting
 * and formatting. The format check is run both at run time, over a table of faults, and at compile
 * time, where it normally does its work.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

constexpr Sentinel ErrA{"a: first"};
constexpr Sentinel ErrB{"b: second"};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.is(ErrA));
  // Wrapping an empty error must not turn success into failure.
  EXPECT_TRUE(e.wrap("ctx").ok());
}

TEST(Error, IdentityNotText) {
  Error a = ErrA;
  // Has the very text of ErrA but was never made from it, so is() has to say no.
  Error lookalike = Error::msg("a: first");
  EXPECT_TRUE(a.is(ErrA));
  EXPECT_FALSE(lookalike.is(ErrA));
  EXPECT_FALSE(a.is(ErrB));
}

TEST(Error, WrapKeepsEveryIdentity) {
  struct Case {
    const char* name;
    Error err;
    std::string text;
    bool isA, isB;
  };
  Error a = ErrA, b = ErrB;
  // The last two rows produce the same text as a %w would, yet carry no sentinel: only %w hands
  // the error on to be merged.
  Case cases[] = {
      {"wrap", a.wrap("dial"), "dial: a: first", true, false},
      {"two %w", errorf("%w: dial: %w", a, b), "a: first: dial: b: second", true, true},
      {"nested", errorf("open: %w", a.wrap("inner")), "open: inner: a: first", true, false},
      {"%s drops identity", errorf("x %s", std::string("a: first")), "x a: first", false, false},
      {"%v of an error drops identity", errorf("x %v", a), "x a: first", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.is(ErrA), c.isA);
    EXPECT_EQ(c.err.is(ErrB), c.isB);
  }
}

TEST(Error, Formatting) {
  EXPECT_EQ(sprintf("%d/%d", 960, -3), "960/-3");
  EXPECT_EQ(sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(sprintf("%x", std::string("\x01\xff")), "01ff");
  // An integer is written without leading zeros, unlike the text above, whose byte 0x01 becomes
  // "01".
  EXPECT_EQ(sprintf("%x", 255), "ff");
  EXPECT_EQ(sprintf("100%% %s", "done"), "100% done");
  // A verb without an argument no longer compiles; the formatter still marks one if it is ever reached.
  EXPECT_EQ(detail::format("%s %s", {std::string_view("one")}, nullptr), "one %!s(MISSING)");
  // 2.5 goes through %g, which drops trailing zeros.
  EXPECT_EQ(sprintf("%v %v", true, 2.5), "true 2.5");
}

TEST(Error, FormatStringCheck) {
  // Argument classes: e an Error, i an integer, f a floating-point number, s a text.
  struct Case {
    // One class letter stands for each argument, so faulty pairings can be tabled here that
    // FormatString would refuse to compile.
    std::string_view fmt;
    std::string_view args;
    const char* fault;  // nullptr: the format fits
  };
  constexpr Case cases[] = {
      {"plain", "", nullptr},
      {"%s %d %x %q %v %w 100%%", "sissse", nullptr},
      {"%d", "f", nullptr},
      {"%v %s", "ee", nullptr},
      {"%s %s", "s", "more verbs than arguments"},
      {"%s", "ss", "more arguments than verbs"},
      {"%w", "s", "%w takes an Error"},
      {"%d", "s", "%d takes a number"},
      {"%y", "s", "unknown format verb"},
      {"50%", "", "format string ends in a lone %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    const char* fault = detail::checkFormat(c.fmt, c.args);
    // Null is mapped to "" on both sides, because a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(std::string(fault ? fault : ""), std::string(c.fault ? c.fault : ""));
  }
  // Evaluated by the compiler, which proves that the check is usable in constant expressions, as
  // the FormatString constructor needs.
  static_assert(detail::checkFormat("%w: %d", "ei") == nullptr);
  static_assert(detail::fmtArgClass<Error>() == 'e' && detail::fmtArgClass<size_t>() == 'i' &&
                detail::fmtArgClass<const char*>() == 's' && detail::fmtArgClass<std::string>() == 's');
}

TEST(Result, ValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  // Asking a successful result for its error is allowed and yields an empty one.
  EXPECT_TRUE(ok.error().ok());

  Result<int> bad = ErrA;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrA));

  Result<std::string> moved = std::string("text");
  // Moving the result first selects the rvalue operator*, so the string is moved out instead of
  // copied.
  std::string taken = *std::move(moved);
  EXPECT_EQ(taken, "text");
}

}  // namespace
}  // namespace quorl::base
