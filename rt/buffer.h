#pragma once
// A run of bytes that is either its own (a vector it keeps) or part of memory
// another object owns and keeps alive for it (a segment shared with the X
// server that a grab writes into). Pictures travel as
// std::shared_ptr<const Buffer>: every holder reads the same bytes, and the
// owner's memory stays until the last one lets go.
//
//   auto mine = std::make_shared<const rt::Buffer>(std::vector<std::uint8_t>(n));
//   auto theirs = std::make_shared<rt::Buffer>(segment->data(), segment->size(), segment);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rt {

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::vector<std::uint8_t> bytes)
      : own_(std::move(bytes)), data_(own_.data()), size_(own_.size()) {}
  Buffer(std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // The bytes of a vector stay where they are when it moves; another's
  // memory is not copied behind its owner's back.
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

 private:
  std::vector<std::uint8_t> own_;
  std::shared_ptr<const void> owner_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A vector's bytes as a shared, read-only buffer.
inline std::shared_ptr<const Buffer> shared_buffer(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const Buffer>(std::move(bytes));
}

}  // namespace rt
