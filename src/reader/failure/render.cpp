/*
 * Builds the texts that describe failures: system errors, fixed messages, float parse errors and
 * byte ranges that cannot be cut. System messages and quoted text go through scan_sequence, which
 * splits bytes into well-formed sequences and broken pieces, and each broken piece becomes one
 * U+FFFD. Quoted text is then escaped character by character. Range messages show the line itself
 * unescaped, shortened if long, and escape only the single character they name.
 */
#include "reader/failure/render.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "reader/failure/failure.hpp"
#include "reader/text/unicode_tables.hpp"
#include "reader/text/utf8.hpp"

namespace quorval {
namespace {

constexpr std::size_t kDescriptionBufferSize = 128;
constexpr std::size_t kShownLineLimit = 256;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

template <typename Integer>
void append_decimal(std::string& out, Integer value) {
  // A 64-bit value needs at most 20 characters (20 digits, or a sign and 19), so to_chars cannot
  // fail and ec is left unread.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void append_hex_escape(std::string& out, char32_t c) {
  char digits[8];
  const auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16);
  out.append("\\u{").append(digits, end).append("}");
}

// strerror_r comes in two shapes: the XSI one fills the buffer and returns a status, the GNU one
// returns a pointer that may or may not be the buffer. Overloading on the return type picks the
// right reading for whichever the C library declares.
[[maybe_unused]] const char* description_from(int status, const char* buffer) noexcept {
  return status == 0 ? buffer : "";
}
[[maybe_unused]] const char* description_from(const char* result, const char*) noexcept {
  return result != nullptr ? result : "";
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) noexcept {
  return byte >= low && byte <= high;
}

// How many bytes at `p` belong to one sequence: the whole well-formed sequence (valid = true), or
// else the longest prefix that could still have begun one, never less than a byte. Replacing each
// such prefix by one U+FFFD is the usual way to repair text.
struct SequenceScan {
  std::size_t length;
  bool valid;
};
SequenceScan scan_sequence(const unsigned char* p, std::size_t left) noexcept {
  const Utf8Lead lead = utf8_lead(p[0]);
  // A length of 0 marks a byte that cannot lead a sequence; it is taken alone, so that the
  // callers' loops still move on.
  if (lead.length == 0) return {1, false};
  // In UTF-8 only the second byte's range depends on the lead (E0 asks for A0..BF, which shuts out
  // overlong forms); after it the range widens to 80..BF.
  unsigned char low = lead.second_low;
  unsigned char high = lead.second_high;
  std::size_t taken = 1;
  // For E2 82 41 the loop stops at 41 with taken = 2 of 3, so E2 82 is one broken piece and 41 is
  // scanned next on its own. Text that ends after E2 82 gives the same result through the check on
  // left.
  while (taken < lead.length && taken < left && in_range(p[taken], low, high)) {
    ++taken;
    low = 0x80;
    high = 0xBF;
  }
  return {taken, taken == lead.length};
}

// `encoded` is the UTF-8 form of `c`, appended when the character may stand as it is.
void append_char_or_escape(std::string& out, char32_t c, std::string_view encoded) {
  // A combining mark would join the character before it, such as the opening quote, so it is
  // escaped even if printable.
  if (is_combining_mark(c) || !is_printable(c)) {
    append_hex_escape(out, c);
  } else {
    out.append(encoded);
  }
}

// The line as a range message shows it: whole up to 256 bytes, else its longest prefix of at most
// 256 bytes that ends on a character boundary, followed by "[...]".
void append_shown_line(std::string& out, std::string_view line) {
  std::string_view ellipsis;
  if (line.size() > kShownLineLimit) {
    // With a three-byte character at bytes 255 to 257, cut steps back from 256 to 255 and 255
    // bytes are shown, so the message never ends the line inside a character.
    std::size_t cut = kShownLineLimit;
    while (!is_char_boundary(line, cut)) --cut;
    line = line.substr(0, cut);
    ellipsis = "[...]";
  }
  out.append("`").append(line).append("`").append(ellipsis);
}

std::string render_out_of_bounds(const ByteRangeError& error) {
  std::string out = "byte index ";
  append_decimal(out, error.offending_offset());
  out.append(" is out of bounds of ");
  append_shown_line(out, error.line);
  return out;
}

std::string render_not_char_boundary(const ByteRangeError& error) {
  const std::uint64_t offset = error.offending_offset();
  // The bounds were checked before this kind was chosen, so offset lies inside a character. In
  // "aéb" offset 2 falls within é: char_start steps back to 1, the length is 2, and the message
  // says bytes 1..3, the end exclusive.
  std::size_t char_start = static_cast<std::size_t>(offset);
  while (!is_char_boundary(error.line, char_start)) --char_start;
  const DecodedChar inside = decode_char(error.line, char_start);

  std::string out = "byte index ";
  append_decimal(out, offset);
  out.append(" is not a char boundary; it is inside '");
  append_char_or_escape(out, inside.code_point, error.line.substr(char_start, inside.length));
  out.append("' (bytes ");
  append_decimal(out, char_start);
  out.append("..");
  append_decimal(out, char_start + inside.length);
  out.append(") of ");
  append_shown_line(out, error.line);
  return out;
}

std::string render_start_after_end(const ByteRangeError& error) {
  // The message states the condition that was broken, so start 5 and end 3 read "begin <= end (5
  // <= 3)".
  std::string out = "begin <= end (";
  append_decimal(out, error.start);
  out.append(" <= ");
  append_decimal(out, error.end);
  out.append(") when slicing ");
  append_shown_line(out, error.line);
  return out;
}

}  // namespace

// The names are literals, so the view stays valid without an owner. A code with no case, such as
// EIO, falls to "Uncategorized".
std::string_view os_error_kind_name(int code) noexcept {
  switch (code) {
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    // On Linux EWOULDBLOCK has the value of EAGAIN, and ENOTSUP that of EOPNOTSUPP below; separate
    // cases for them would be duplicates and not compile.
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINPROGRESS: return "InProgress";
    case ESTALE: return "StaleNetworkFileHandle";
    case EDQUOT: return "QuotaExceeded";
    default: return "Uncategorized";
  }
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  // Exact for well-formed text. A lone broken byte grows to the three bytes of U+FFFD, so the
  // string may still have to grow.
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const SequenceScan scan = scan_sequence(p, left);
    if (scan.valid) {
      out.append(reinterpret_cast<const char*>(p), scan.length);
    } else {
      out.append(kReplacementCharacter);
    }
    p += scan.length;
    left -= scan.length;
  }
  return out;
}

std::string os_error_description(int code) {
  char buffer[kDescriptionBufferSize] = {};
  // The result may point into the local buffer, so it is copied into a string before returning.
  // The system's message can follow the locale and need not be UTF-8, hence the repair.
  const char* description = description_from(strerror_r(code, buffer, sizeof buffer), buffer);
  return replace_invalid_utf8(description);
}

std::string os_error_display(int code) {
  std::string out = os_error_description(code);
  out.append(" (os error ");
  append_decimal(out, code);
  out.append(")");
  return out;
}

// With glibc's English messages, code 2 gives: Os { code: 2, kind: NotFound, message: "No such
// file or directory" }.
std::string render_os_error(int code) {
  std::string out = "Os { code: ";
  append_decimal(out, code);
  out.append(", kind: ").append(os_error_kind_name(code)).append(", message: ");
  append_quoted(out, os_error_description(code));
  out.append(" }");
  return out;
}

std::string render_fixed_message_error(const FixedMessageError& error) {
  std::string out = "Error { kind: ";
  out.append(error.kind).append(", message: ");
  append_quoted(out, error.message);
  out.append(" }");
  return out;
}

std::string_view render_parse_float_error(ParseFloatError error) noexcept {
  return error.kind == ParseFloatError::Kind::Empty ? "ParseFloatError { kind: Empty }"
                                                    : "ParseFloatError { kind: Invalid }";
}

std::string render_byte_range_error(const ByteRangeError& error) {
  switch (error.kind) {
    case ByteRangeError::Kind::OutOfBounds: return render_out_of_bounds(error);
    case ByteRangeError::Kind::NotCharBoundary: return render_not_char_boundary(error);
    // Leaves the switch for the return below, so that every path returns a text while the switch
    // needs no default.
    case ByteRangeError::Kind::StartAfterEnd: break;
  }
  return render_start_after_end(error);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const SequenceScan scan = scan_sequence(p, left);
    // A broken piece is swapped for U+FFFD before decoding, so decode_char is handed one whole
    // sequence either way.
    const std::string_view encoded =
        scan.valid ? std::string_view(reinterpret_cast<const char*>(p), scan.length)
                   : kReplacementCharacter;
    const char32_t c = decode_char(encoded, 0).code_point;
    switch (c) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'\0': out.append("\\0"); break;
      default: append_char_or_escape(out, c, encoded);
    }
    // Steps by the bytes scanned, not by encoded.size(): a single broken byte stands for one byte
    // of input but three of replacement.
    p += scan.length;
    left -= scan.length;
  }
  out.push_back('"');
}

}  // namespace quorval
