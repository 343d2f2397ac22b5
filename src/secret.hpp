// Byte containers for secrets (seeds, X25519 secrets, shared secrets, session and derived keys)
// that wipe their contents whenever a value is dropped, moved from or replaced. They sit at the
// library root so that SRP, which stands on OpenSSL alone, holds its session key in them too.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestrin {

// A fixed-size secret. Copies are deleted so that a duplicate is always a visible clone().
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t size_bytes = N;

  SecretArray() = default;  // all zero
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  ~SecretArray() { wipe(); }

  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;  // overwrites (and so erases) the secret held before
      other.wipe();
    }
    return *this;
  }

  [[nodiscard]] SecretArray clone() const { return SecretArray(span()); }

  [[nodiscard]] std::span<std::uint8_t, N> span() { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const { return bytes_; }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }

  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  // In constant time, as every comparison of secrets should be.
  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return CRYPTO_memcmp(a.data(), b.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

namespace detail {

// Every block the vector gives back is wiped before it is freed, so growing the buffer or
// dropping it leaves no readable copy in freed memory.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding

  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace detail

// A growable secret. Reserve the final size up front where it is known; growth past the
// reservation still wipes the block it leaves behind.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t capacity) { bytes_.reserve(capacity); }
  ~SecretBuffer() { clear(); }

  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  // Moving hands the block over; the source is left empty, with nothing to wipe.
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }

  [[nodiscard]] SecretBuffer clone() const {
    SecretBuffer copy(bytes_.size());
    copy.append(span());
    return copy;
  }

  void append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  template <std::size_t N>
  void append(const SecretArray<N>& secret) {
    append(std::span<const std::uint8_t>(secret.span()));
  }
  // Grows with zero bytes or shrinks, wiping the bytes cut off.
  void resize(std::size_t size) {
    if (size < bytes_.size()) OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }
  void clear() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  [[nodiscard]] std::span<std::uint8_t> span() { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes_; }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

 private:
  std::vector<std::uint8_t, detail::WipingAllocator<std::uint8_t>> bytes_;
};

}  // namespace kestrin
