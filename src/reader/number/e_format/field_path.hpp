#pragma once
// The field path: E-format fields of 9 to 16 bytes read whole, one at a time, with the x86-64
// baseline's SSE2. The field's 16-byte view is checked against the shapes of the fields before it
// and its digits are valued, all by vector arithmetic, with no loop or branch per byte. Everything
// else (other shapes, a value the fast arithmetic cannot decide, a processor without the vector
// unit) is left to parse_float32.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorval::e_format {

class FieldPath {
 public:
  // Only for a width of kLeastWidth to kGreatestWidth is it ever enabled().
  explicit FieldPath(std::uint32_t width);
  ~FieldPath();
  FieldPath(const FieldPath&) = delete;
  FieldPath& operator=(const FieldPath&) = delete;

  bool enabled() const noexcept { return state_ != nullptr; }

  // Fields from, from + 1, ... of the `count * width` bytes at `line`, part of an ASCII line whose
  // first field is the one at `line`, into out[from ..]: returns the first field it leaves to
  // parse_float32 (its out[] untouched), or count. Only when enabled().
  std::size_t read_fields(const char* line, float* out, std::size_t from,
                          std::size_t count) noexcept;

  // The value of the `width` bytes at `field` when they have the shape; empty otherwise.
  // `before_readable` says that the 16 - width bytes before the field lie in the line too. Only
  // when enabled().
  std::optional<float> read(const char* field, bool before_readable) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorval::e_format
