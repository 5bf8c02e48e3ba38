/*
 * Decides whether a link sent by a device is opened. open allows one opener at a time and one link
 * per device per period. It refuses links whose host would reach this machine or its local link,
 * and otherwise starts the opener through options_.start. link_host_refusal reads the host the way
 * a browser does: it drops tabs and line breaks, skips slashes, strips user info, percent-decodes,
 * normalises width forms and case, and reads every IPv4 number form. Only then does it check the
 * loopback, link-local and unspecified addresses and the machine's own name. Dropped links are
 * counted through drops_ and logged in batches. All shared state is under mutex_, and callbacks
 * reach the gate only through a weak pointer.
 */
#include "app/desktop/link_gate.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <vector>

#include "core/config/config.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/text.hpp"
#include "platform/linux/desktop_files.hpp"

namespace zelto::app {

namespace {

constexpr const char* LOOPBACK = "a loopback host";
constexpr const char* LINK_LOCAL = "a link-local host";
constexpr const char* UNSPECIFIED = "an unspecified host";
constexpr const char* UNREADABLE = "a host that cannot be read";
constexpr const char* FOLDED = "a host in characters that browsers fold to plain letters and digits";

// Characters that IDNA mapping removes from a host before it is read.
bool ignored_in_host(char32_t c) {
  // These characters are skipped rather than refused, so a name padded with them can still match
  // the loopback names checked in link_host_refusal.
  return c == 0xAD || c == 0x34F || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200D) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Compatibility forms that IDNA mapping turns into ASCII letters, digits or
// dots (superscripts, circled and mathematical letters and digits, ligatures,
// small and width forms, leaders). No real name needs them, and reading them
// as a browser does needs the whole mapping table: such a host is refused.
bool folds_to_ascii(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // A host holding any of these characters is refused outright. normalise_name applies this test
  // only to non-ASCII characters left after its own mappings.
  static constexpr Range ranges[] = {
      {0xAA, 0xAA},       {0xB2, 0xB3},       {0xB9, 0xBA},       {0xBC, 0xBE},     {0x17F, 0x17F},
      {0x2B0, 0x2B8},     {0x2E0, 0x2E4},     {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF},
      {0x2024, 0x2026},   {0x2070, 0x209C},   {0x2100, 0x218F},   {0x2460, 0x24FF}, {0x2C7C, 0x2C7D},
      {0x3000, 0x3000},   {0xFB00, 0xFB06},   {0xFE50, 0xFE6B},   {0xFF00, 0xFFEF}, {0x1D400, 0x1D7FF},
      {0x1F100, 0x1F1AD}, {0x1FBF0, 0x1FBF9},
  };
  for (const Range& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the '%'. So "%41" becomes 'A', while a trailing "%4" is
    // kept as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of an IPv4 address as browsers read it: decimal, 0x-hexadecimal
// or 0-octal; none when it is not a number or overflows.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // A leading 0x selects hexadecimal and a leading 0 selects octal, so "0x7f" and "0177" are both
  // 127. "08" is refused because 8 is not an octal digit, and a bare "0x" reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Stopping at 2^32 - 1 after every digit keeps the next value * radix + d well inside 64 bits.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

bool is_number_like(std::string_view part) {
  if (part.empty()) return false;
  // Only the shape is checked here. So "1e5" counts as a name, while "099" counts as number-like
  // and is then refused as an address.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    for (char c : part)
      if (hex_value(c) < 0) return false;
    return true;
  }
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

enum class Ipv4 { address, not_numeric, invalid };

// The host as an IPv4 address in any of the forms browsers accept (one to
// four parts, the last filling the remaining bytes).
Ipv4 parse_ipv4(std::string_view host, std::uint32_t& address) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name whose last label is not a number is a name; one that ends in a
  // number must be an address.
  if (!is_number_like(parts.back())) return Ipv4::not_numeric;
  // With a numeric last label the host must be an address, so five or more parts make it invalid
  // rather than a name.
  if (parts.size() > 4) return Ipv4::invalid;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Ipv4::invalid;
    numbers.push_back(*n);
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Ipv4::invalid;
    value |= numbers[i] << (8 * (3 - i));
  }
  const unsigned rest_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << rest_bits)) return Ipv4::invalid;
  value |= numbers.back();
  address = static_cast<std::uint32_t>(value);
  return Ipv4::address;
}

std::optional<std::string> ipv4_refusal(std::uint32_t a) {
  if ((a >> 24) == 127) return std::string(LOOPBACK);
  if ((a >> 16) == 0xA9FE) return std::string(LINK_LOCAL);
  if ((a >> 24) == 0) return std::string(UNSPECIFIED);
  return std::nullopt;
}

std::optional<std::string> ipv6_refusal(std::string_view literal) {
  std::string text(literal.substr(0, literal.find('%')));  // a zone never changes the address
  std::array<unsigned char, 16> b{};
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::string(UNREADABLE);
  bool first_ten_zero = true;
  for (int i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && b[i] == 0;
  const std::uint32_t low = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                            (std::uint32_t{b[14]} << 8) | b[15];
  // An IPv4-mapped address (::ffff:a.b.c.d) is judged by the IPv4 rules applied to its last four
  // bytes.
  if (first_ten_zero && b[10] == 0xFF && b[11] == 0xFF) return ipv4_refusal(low);  // IPv4-mapped
  // When the first twelve bytes are zero, ::0 is unspecified and ::1 is loopback. Any other value
  // is read as an embedded IPv4 address.
  if (first_ten_zero && b[10] == 0 && b[11] == 0) {
    if (low == 0) return std::string(UNSPECIFIED);
    if (low == 1) return std::string(LOOPBACK);
    return ipv4_refusal(low);  // IPv4-compatible
  }
  // fe80::/10 means first byte 0xFE and the top two bits of the second byte equal to 10.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return std::string(LINK_LOCAL);
  return std::nullopt;
}

std::string own_host_name() { return text::ascii_lower(zelto::host_name().value_or("")); }

// A host name as a browser compares it: mapped width forms, ignored
// characters gone, ASCII in lower case, trailing dots gone. None when it
// holds characters that fold to ASCII some other way.
std::optional<std::string> normalise_name(std::string_view decoded) {
  std::string name;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    char32_t c = text::next_scalar(decoded, pos);
    if (ignored_in_host(c)) continue;
    // Full-width forms sit 0xFEE0 above their ASCII characters. Mapping them first lets
    // case-folding and the fold check see plain ASCII, so U+FF21 becomes 'A' and then 'a'.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width ASCII
    if (c == 0x3002 || c == 0xFF61) c = '.';     // ideographic full stops
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c >= 0x80 && folds_to_ascii(c)) return std::nullopt;
    text::append_utf8(name, c);
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

std::optional<std::string> link_host_refusal(std::string_view raw) {
  // Browsers drop tabs and line breaks anywhere in a link.
  std::string url;
  // Tabs and line breaks are removed before the scheme check, so a link split by them reads as
  // one.
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  std::size_t pos;
  if (url.starts_with("https:"))
    pos = 6;
  else if (url.starts_with("http:"))
    pos = 5;
  else
    return std::string("not a web address");
  // Any run of slashes and backslashes leads to the host.
  while (pos < url.size() && (url[pos] == '/' || url[pos] == '\\')) ++pos;
  std::size_t end = url.find_first_of("/\\?#", pos);
  std::string_view authority = std::string_view(url).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(UNREADABLE);
    return ipv6_refusal(authority.substr(1, close - 1));
  }
  // The port is cut at the first ':' before percent-decoding, so an encoded colon stays part of
  // the name.
  std::string decoded = percent_decode(authority.substr(0, authority.find(':')));
  if (!text::is_valid_utf8(decoded)) return std::string(UNREADABLE);
  std::optional<std::string> name = normalise_name(decoded);
  if (!name) return std::string(FOLDED);
  if (name->empty()) return std::nullopt;  // nothing a browser opens

  std::uint32_t address = 0;
  // A host whose last label is numeric but is not a readable address is refused; it is not looked
  // up as a name.
  switch (parse_ipv4(*name, address)) {
    case Ipv4::address: return ipv4_refusal(address);
    case Ipv4::invalid: return std::string(UNREADABLE);
    case Ipv4::not_numeric: break;
  }
  // Names that stand for this machine are refused by their text, and so is every subdomain of
  // localhost.
  if (*name == "localhost" || name->ends_with(".localhost") || *name == "localhost.localdomain" ||
      *name == "ip6-localhost" || *name == "ip6-loopback")
    return std::string(LOOPBACK);
  if (const std::string own = own_host_name(); !own.empty() && *name == own) return std::string(LOOPBACK);
  return std::nullopt;
}

// drops_ is built from options_ after options_ is moved in, so options_ must be declared before
// drops_.
LinkGate::LinkGate(Options options) : options_(std::move(options)), drops_(options_.limits.report_period) {}

// open and count_drop call weak_from_this, so the gate must be owned by a shared_ptr, as make
// provides.
std::shared_ptr<LinkGate> LinkGate::make(Options options) { return std::make_shared<LinkGate>(std::move(options)); }

LinkGate::Outcome LinkGate::open(const std::string& device, const std::string& url) {
  const auto now = options_.clock->now();
  std::uint64_t generation = 0;
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    // Devices whose last link is older than the period need no entry.
    std::erase_if(last_link_, [&](const auto& e) { return now - e.second >= options_.limits.per_device; });
    // A running opener blocks new links only for opener_hold after it started. An opener that
    // never reports its end stops blocking after that time.
    const bool opener_busy = running_ && now - started_ < options_.limits.opener_hold;
    if (opener_busy || last_link_.count(device)) {
      dropped = true;
    } else {
      // The device is stamped before the host check, so a refused or failed link still uses up the
      // device's period.
      last_link_[device] = now;
    }
  }
  if (dropped) {
    // count_drop locks mutex_ itself, so it is called only after the scope above has released the
    // lock.
    count_drop();
    return Outcome::dropped;
  }
  if (auto why = link_host_refusal(url)) {
    if (options_.log)
      options_.log("[open-url] refused a link to " + *why + ": " +
                   text::clean_text(url, text::CleanRule{200}));
    return Outcome::refused;
  }
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    started_ = now;
    generation = ++generation_;
  }
  std::weak_ptr<LinkGate> weak = weak_from_this();
  // ended captures a weak pointer and this generation. It does nothing once the gate is gone, and
  // an old opener ending late cannot clear the mark of a newer one.
  auto ended = [weak, generation] {
    if (auto gate = weak.lock()) gate->opener_ended(generation);
  };
  bool started = false;
  try {
    started = options_.start && options_.start(url, ended);
  } catch (const std::exception&) {
    started = false;
  }
  if (!started) {
    // On failure the busy mark is cleared at once, so the next link does not wait opener_hold. The
    // device stamp stays.
    opener_ended(generation);
    return Outcome::failed;
  }
  return Outcome::opened;
}

bool LinkGate::opener_running() const {
  std::lock_guard lock(mutex_);
  return running_ && options_.clock->now() - started_ < options_.limits.opener_hold;
}

void LinkGate::opener_ended(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) running_ = false;
}

void LinkGate::count_drop() {
  rt::CountedLine::Step step;
  {
    std::lock_guard lock(mutex_);
    // drops_ is stepped under the lock. The log call and options_.later run only after the lock is
    // released.
    step = drops_.add(options_.clock->now());
  }
  if (step.report_now > 0) log_drops(step.report_now);
  if (step.report_at && options_.later) {
    std::weak_ptr<LinkGate> weak = weak_from_this();
    options_.later(*step.report_at - options_.clock->now(), [weak] {
      if (auto gate = weak.lock()) gate->report_due();
    });
  }
}

void LinkGate::report_due() {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = drops_.due(options_.clock->now());
  }
  if (n > 0) log_drops(n);
}

void LinkGate::log_drops(std::uint64_t n) {
  if (options_.log)
    options_.log("[open-url] dropped " + std::to_string(n) + " link" + (n == 1 ? "" : "s") +
                 ": one opener at a time, one link per second per device");
}

LinkGate::Start opener_start(std::shared_ptr<platform::Opener> opener) {
  // The closure copies the shared_ptr, so the opener lives as long as any copy of the returned
  // Start.
  return [opener](const std::string& url, std::function<void()> ended) {
    return opener->open_url(url, std::move(ended));
  };
}

LinkGate::Start xdg_open_starter(std::string program) {
  return opener_start(platform::make_xdg_opener({}, std::chrono::seconds(5), std::move(program)));
}

}  // namespace zelto::app
