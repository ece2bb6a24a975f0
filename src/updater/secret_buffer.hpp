#pragma once
// Bytes of a password. The storage is allocated once at a fixed capacity and never grows, so no
// reallocation leaves a stray copy in freed memory, and it is wiped when the buffer dies.
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace ivra {

class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<unsigned char[]>(capacity)), capacity_(capacity) {}
  ~SecretBuffer() { wipe(); }

  SecretBuffer(SecretBuffer&& other) noexcept
      : data_(std::move(other.data_)), capacity_(other.capacity_), size_(other.size_) {
    other.capacity_ = 0;
    other.size_ = 0;
  }
  SecretBuffer& operator=(SecretBuffer&&) = delete;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // False (and nothing appended) when the bytes do not fit.
  [[nodiscard]] bool append(std::span<const unsigned char> bytes) {
    if (bytes.size() > capacity_ - size_) return false;
    if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
  }
  [[nodiscard]] bool append(unsigned char byte) { return append(std::span<const unsigned char>(&byte, 1)); }

  std::span<const unsigned char> bytes() const { return {data_.get(), size_}; }
  std::span<unsigned char> spare() { return {data_.get() + size_, capacity_ - size_}; }
  void commit(std::size_t added) { size_ += added; }  // after writing into spare()
  std::size_t size() const { return size_; }

 private:
  void wipe() {
    // explicit_bzero is not removed as a dead store, unlike memset before a free.
    if (data_) ::explicit_bzero(data_.get(), capacity_);
  }

  std::unique_ptr<unsigned char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ivra
