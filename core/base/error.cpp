/*
 * Builds error values and the formatted texts they carry. An error is a shared, read-only node
 * holding a text and the addresses of the sentinels it stands for; having no node means success.
 * The formatter writes the text and collects the errors named by %w, and Error::make then merges
 * their sentinels into a new node, so identity survives wrapping while only the text grows.
 */
#include "core/base/error.h"

#include <algorithm>
#include <cstdio>

namespace quorl::base {

namespace {
// text() returns a reference, so an error without a node needs a string that outlives the call.
const std::string kEmpty;
}

Error::Error(const Sentinel& s) {
  auto n = std::make_shared<Node>();
  n->text = std::string(s.text());
  // Stores the address, not a copy, so a sentinel must outlive the errors made from it.
  n->sentinels.push_back(&s);
  node_ = std::move(n);
}

Error Error::msg(std::string text) {
  // The node gets no sentinels, so is() is false for every sentinel, even one with the same text.
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  Error e;
  e.node_ = std::move(n);
  return e;
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

bool Error::is(const Sentinel& s) const {
  if (!node_) return false;
  return std::find(node_->sentinels.begin(), node_->sentinels.end(), &s) != node_->sentinels.end();
}

Error Error::make(std::string text, const std::vector<const Error*>& wrapped) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  for (const Error* w : wrapped) {
    // Empty errors add no identity, but the result is still a failure: a node is made whatever was
    // wrapped.
    if (!w || !w->node_) continue;
    for (const Sentinel* s : w->node_->sentinels) {
      // Keeps one entry per sentinel, in the order first met, when several wrapped errors share
      // it.
      if (std::find(n->sentinels.begin(), n->sentinels.end(), s) == n->sentinels.end()) n->sentinels.push_back(s);
    }
  }
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error Error::wrap(std::string_view context) const {
  // Success stays success, so callers can wrap a result without testing it first.
  if (!node_) return Error();
  std::string text(context);
  text += ": ";
  text += node_->text;
  return make(std::move(text), {this});
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // As unsigned char, bytes from 0x80 up do not turn negative and pass for control characters;
  // UTF-8 text goes through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace detail {

namespace {

void appendPlain(std::string& out, const FmtArg& a) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          out += v;
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", v);
          out += buf;
        } else if constexpr (std::is_same_v<V, const Error*>) {
          // "<nil>" is for a null pointer only; a pointer to an empty Error writes an empty text.
          out += v ? v->text() : std::string("<nil>");
        } else {
          out += std::to_string(v);
        }
      },
      a);
}

void appendHex(std::string& out, const FmtArg& a) {
  static const char* digits = "0123456789abcdef";
  if (auto s = std::get_if<std::string_view>(&a)) {
    for (unsigned char c : *s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  } else if (auto i = std::get_if<int64_t>(&a)) {
    char buf[32];
    // Negative numbers appear in 64-bit two's complement, so -1 gives sixteen f digits. Integers
    // are not padded, whereas text always takes two digits a byte.
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*i));
    out += buf;
  } else if (auto u = std::get_if<uint64_t>(&a)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
    out += buf;
  } else {
    appendPlain(out, a);
  }
}

}  // namespace

std::string format(std::string_view fmt, const std::vector<FmtArg>& args, std::vector<const Error*>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' that ends the format has no verb and is copied as it stands.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q':
        if (auto s = std::get_if<std::string_view>(&a)) {
          appendQuoted(out, *s);
        } else {
          std::string tmp;
          appendPlain(tmp, a);
          appendQuoted(out, tmp);
        }
        break;
      case 'x':
        appendHex(out, a);
        break;
      case 'w':
        // Records a borrowed pointer, so the argument must live until Error::make has read it.
        // sprintf passes no list, and %w then writes just the text.
        if (auto e = std::get_if<const Error*>(&a); e && wrapped) wrapped->push_back(*e);
        appendPlain(out, a);
        break;
      default:
        appendPlain(out, a);
    }
  }
  return out;
}

}  // namespace detail
}  // namespace quorl::base
