#pragma once

// Positioned reads of the file being derived, so that no step depends on (or moves) a shared
// file position.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace mirevo::blobserve {

class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads up to buf.size() bytes at `offset`; 0 only at the end of the data. Errors carry the
  // system's reason.
  virtual base::Result<std::size_t> ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) = 0;
};

// Reads an open descriptor with positioned reads; the descriptor must outlive it.
class fdSource final : public byteSource {
 public:
  explicit fdSource(const base::UniqueFd& fd) : fd_(fd) {}
  base::Result<std::size_t> ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) override;

 private:
  const base::UniqueFd& fd_;
};

// Reads bytes held in memory; the string must outlive it.
class stringSource final : public byteSource {
 public:
  explicit stringSource(const std::string& bytes) : bytes_(bytes) {}
  base::Result<std::size_t> ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) override;

 private:
  const std::string& bytes_;
};

// Fills `buf` from `offset` as far as the data goes; returns how many bytes were read.
base::Result<std::size_t> ReadFull(byteSource& src, std::int64_t offset,
                                   std::span<std::uint8_t> buf);

}  // namespace mirevo::blobserve
