#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

// A dense array of doubles in row-major order, as stored in NPY files.
struct NpyArray {
    std::vector<size_t> shape;  // empty for a zero-dimensional value
    std::vector<double> data;

    size_t size() const;
    bool operator==(const NpyArray&) const = default;
};

// NPY format 1.0, little-endian doubles, preamble padded to 128 bytes.
std::string npy_encode(const NpyArray& array);
// Accepts format 1.0 (and 2.0/3.0 headers), '<f8', '<f4', '<i8', '<i4', either
// element order, any dictionary layout numpy writes. Throws std::runtime_error.
NpyArray npy_decode(const std::string& bytes);

// A ZIP archive of stored entries, each local header carrying the ZIP64 size
// field, as numpy's savez lays it out. Entries keep the given order.
std::string npz_encode(const std::vector<std::pair<std::string, NpyArray>>& arrays);
// Reads every entry by name from the central directory, with or without ZIP64
// fields. Only stored entries are supported. Throws std::runtime_error.
std::vector<std::pair<std::string, NpyArray>> npz_decode(const std::string& bytes);

// Looks up "<name>.npy" in an NPZ file; throws when the file or entry is missing.
NpyArray npz_entry(const std::vector<std::pair<std::string, NpyArray>>& archive, const std::string& name);

uint32_t crc32(const void* data, size_t size);

}  // namespace nimbrel
