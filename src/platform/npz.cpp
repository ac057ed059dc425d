/*
 * Reads and writes NumPy NPY arrays and NPZ archives of them, holding every element as a double.
 * npy_encode writes a version-1 header dictionary followed by little-endian doubles. npy_decode
 * parses that dictionary with HeaderParser and accepts four element types in either memory order.
 * npz_encode wraps each array's NPY bytes in an uncompressed ZIP entry. npz_decode finds the end
 * record, walks the central directory, checks each entry's CRC with crc32 and decodes it, and
 * npz_entry then picks one array from the result by name. All binary fields go through put and
 * get, which copy native bytes, so the static_assert limits builds to little-endian hosts.
 */
#include "platform/npz.h"

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>

namespace nimbrel {

static_assert(std::endian::native == std::endian::little, "NPY and ZIP fields are written as native little-endian");

// Product of the dimensions starting from 1, so an empty shape counts as one scalar element and
// any zero dimension gives 0; shape (2, 3) gives 6.
size_t NpyArray::size() const {
    return std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>());
}

uint32_t crc32(const void* data, size_t size) {
    // Built once, on the first call, as a function-local static; entry i is byte i run through
    // eight shift-and-xor steps, so the main loop handles a whole byte per lookup.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // The register starts as all ones and is inverted at the end, which is the form of CRC that
    // npz_decode compares against the value stored in each central record.
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

namespace {

template <typename T>
void put(std::string& out, T value) {
    char buf[sizeof(T)];
    std::memcpy(buf, &value, sizeof(T));
    out.append(buf, sizeof(T));
}

template <typename T>
T get(const std::string& in, size_t pos) {
    if (pos + sizeof(T) > in.size()) throw std::runtime_error("truncated archive");
    T value;
    std::memcpy(&value, in.data() + pos, sizeof(T));
    return value;
}

// Formats a shape as a Python tuple: () for no axes, (3,) for one axis (Python needs the trailing
// comma for a one-element tuple), and (2, 3) for two.
std::string shape_text(const std::vector<size_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    if (shape.size() == 1) s += ",";
    return s + ")";
}

const char kMagic[] = "\x93NUMPY";

// --- NPY header dictionary parsing -------------------------------------------

struct HeaderParser {
    // Cursor parser over the header dictionary text; s must outlive the parser, and i only moves
    // forward. Methods skip leading whitespace and throw through fail on unexpected input.
    const std::string& s;
    size_t i = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("malformed NPY header: " + what);
    }
    void skip() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Consumes c only when it is the next non-space character; the loops use a false result to
    // tell a separator from a closing bracket.
    bool eat(char c) {
        skip();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail(std::string("expected '") + c + "'");
    }
    // Accepts either quote character but interprets no escapes, so the string ends at the first
    // matching quote.
    std::string quoted() {
        skip();
        if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) fail("expected a quoted string");
        const char q = s[i++];
        const size_t end = s.find(q, i);
        if (end == std::string::npos) fail("unterminated string");
        std::string out = s.substr(i, end - i);
        i = end + 1;
        return out;
    }
    bool boolean() {
        skip();
        if (s.compare(i, 4, "True") == 0) return i += 4, true;
        if (s.compare(i, 5, "False") == 0) return i += 5, false;
        fail("expected True or False");
    }
    // Parses a tuple of decimal integers: "()" gives an empty shape, and both "(3,)" and "(2, 3)"
    // are accepted because a comma may come before the closing parenthesis.
    std::vector<size_t> shape() {
        expect('(');
        std::vector<size_t> out;
        while (!eat(')')) {
            skip();
            size_t start = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            if (start == i) fail("bad shape");
            out.push_back(std::stoul(s.substr(start, i - start)));
            if (!eat(',')) {
                expect(')');
                break;
            }
        }
        return out;
    }
};

}  // namespace

// Always writes format version 1.0 with '<f8' elements in C order; data must hold exactly the
// product of shape, or it throws invalid_argument.
std::string npy_encode(const NpyArray& array) {
    if (array.data.size() != array.size()) throw std::invalid_argument("NPY shape does not match data");
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': " + shape_text(array.shape) + ", }";
    // numpy leaves room for the first axis to grow in place, then pads the
    // preamble to a multiple of 64 bytes; do the same so files match its own.
    if (!array.shape.empty()) header.append(21 - std::to_string(array.shape[0]).size(), ' ');
    // unpadded counts the 10-byte prefix plus the newline. For shape (3,), the 57-character
    // dictionary grows to 77 with the 20 spaces above, unpadded is 88, 40 spaces are added, and
    // the preamble totals 128 bytes.
    const size_t unpadded = 10 + header.size() + 1;
    header.append(64 - unpadded % 64, ' ');
    header.push_back('\n');

    std::string out(kMagic, 6);
    out.push_back('\x01');
    out.push_back('\x00');
    put<uint16_t>(out, static_cast<uint16_t>(header.size()));
    out += header;
    for (double v : array.data) put<double>(out, v);
    return out;
}

NpyArray npy_decode(const std::string& bytes) {
    // Ten bytes is the smallest preamble: magic, two version bytes and a 2-byte length.
    if (bytes.size() < 10 || bytes.compare(0, 6, kMagic, 6) != 0) throw std::runtime_error("not an NPY array (bad magic)");
    const int major = static_cast<unsigned char>(bytes[6]);
    size_t header_len, pos;
    // Version 1 stores a 2-byte header length, and the header begins at 10; versions 2 and 3 use a
    // 4-byte length and begin at 12.
    if (major == 1) {
        header_len = get<uint16_t>(bytes, 8);
        pos = 10;
    } else if (major == 2 || major == 3) {
        header_len = get<uint32_t>(bytes, 8);
        pos = 12;
    } else {
        throw std::runtime_error("unsupported NPY format version " + std::to_string(major));
    }
    if (pos + header_len > bytes.size()) throw std::runtime_error("truncated NPY header");
    const std::string header = bytes.substr(pos, header_len);
    pos += header_len;

    HeaderParser p{header};
    std::string descr;
    bool fortran = false, have_descr = false, have_shape = false;
    NpyArray out;
    p.expect('{');
    // Keys may come in any order, and a comma before '}' is allowed; any key other than the three
    // known ones throws, and fortran_order stays false when absent.
    while (!p.eat('}')) {
        const std::string key = p.quoted();
        p.expect(':');
        if (key == "descr") {
            descr = p.quoted();
            have_descr = true;
        } else if (key == "fortran_order") {
            fortran = p.boolean();
        } else if (key == "shape") {
            out.shape = p.shape();
            have_shape = true;
        } else {
            p.fail("unknown key '" + key + "'");
        }
        if (!p.eat(',')) {
            p.expect('}');
            break;
        }
    }
    if (!have_descr || !have_shape) p.fail("missing descr or shape");

    const size_t n = out.size();
    size_t width;
    // Only little-endian 8- and 4-byte floats and integers are accepted; each is converted to
    // double, so int64 values beyond 2^53 lose precision.
    if (descr == "<f8" || descr == "<i8") width = 8;
    else if (descr == "<f4" || descr == "<i4") width = 4;
    else throw std::runtime_error("unsupported NPY element type '" + descr + "'");
    if (bytes.size() - pos < n * width) throw std::runtime_error("truncated NPY data");

    std::vector<double> values(n);
    for (size_t k = 0; k < n; ++k) {
        const size_t at = pos + k * width;
        if (descr == "<f8") values[k] = get<double>(bytes, at);
        else if (descr == "<f4") values[k] = get<float>(bytes, at);
        else if (descr == "<i8") values[k] = static_cast<double>(get<int64_t>(bytes, at));
        else values[k] = get<int32_t>(bytes, at);
    }
    // One-dimensional Fortran data is laid out the same as C order, so only arrays with two or
    // more axes are reordered.
    if (fortran && out.shape.size() > 1) {
        // Column-major on disk: element (i0, i1, ...) sits at sum(i_k * stride_k)
        // with strides growing from the first axis.
        out.data.resize(n);
        const size_t dims = out.shape.size();
        std::vector<size_t> idx(dims, 0);
        // r walks the output in row-major order while idx holds its multi-index; for shape (2, 3),
        // r = 1 is (0, 1), whose column-major offset is 0 + 1*2 = 2, so data[1] = values[2].
        for (size_t r = 0; r < n; ++r) {
            size_t f = 0, stride = 1;
            for (size_t d = 0; d < dims; ++d) {
                f += idx[d] * stride;
                stride *= out.shape[d];
            }
            out.data[r] = values[f];
            // Odometer step: bumps the last axis and carries into earlier axes whenever one wraps
            // back to zero.
            for (size_t d = dims; d-- > 0;) {
                if (++idx[d] < out.shape[d]) break;
                idx[d] = 0;
            }
        }
    } else {
        out.data = std::move(values);
    }
    return out;
}

// Each array becomes a stored entry named name + ".npy". Local headers and data go into out, while
// matching central records collect in central, which is appended after the last entry and followed
// by the end record.
std::string npz_encode(const std::vector<std::pair<std::string, NpyArray>>& arrays) {
    constexpr uint16_t kVersion = 20, kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01 00:00
    std::string out, central;
    for (const auto& [name, array] : arrays) {
        const std::string entry = name + ".npy";
        const std::string data = npy_encode(array);
        const uint32_t crc = crc32(data.data(), data.size());
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t size = static_cast<uint32_t>(data.size());

        put<uint32_t>(out, 0x04034b50);
        put<uint16_t>(out, kVersion);
        put<uint16_t>(out, 0);  // flags
        put<uint16_t>(out, 0);  // stored
        put<uint16_t>(out, kDosTime);
        put<uint16_t>(out, kDosDate);
        put<uint32_t>(out, crc);
        put<uint32_t>(out, size);
        put<uint32_t>(out, size);
        put<uint16_t>(out, static_cast<uint16_t>(entry.size()));
        put<uint16_t>(out, 20);  // extra: ZIP64 sizes
        out += entry;
        // The extra block announced above: id 0x0001 and a 16-byte payload holding the
        // uncompressed and then the compressed size, which are equal because entries are stored.
        put<uint16_t>(out, 0x0001);
        put<uint16_t>(out, 16);
        put<uint64_t>(out, size);
        put<uint64_t>(out, size);
        out += data;

        put<uint32_t>(central, 0x02014b50);
        put<uint16_t>(central, (3 << 8) | kVersion);  // made by: Unix
        put<uint16_t>(central, kVersion);
        put<uint16_t>(central, 0);
        put<uint16_t>(central, 0);
        put<uint16_t>(central, kDosTime);
        put<uint16_t>(central, kDosDate);
        put<uint32_t>(central, crc);
        put<uint32_t>(central, size);
        put<uint32_t>(central, size);
        put<uint16_t>(central, static_cast<uint16_t>(entry.size()));
        put<uint16_t>(central, 0);  // extra
        put<uint16_t>(central, 0);  // comment
        put<uint16_t>(central, 0);  // disk
        put<uint16_t>(central, 0);  // internal attributes
        put<uint32_t>(central, 0600u << 16);  // rw------- regular file
        put<uint32_t>(central, offset);
        central += entry;
    }
    const uint32_t cd_offset = static_cast<uint32_t>(out.size());
    const uint16_t count = static_cast<uint16_t>(arrays.size());
    out += central;
    // End record: both disk numbers 0, the entry count for this disk and in total, the directory
    // size and offset, and an empty comment.
    put<uint32_t>(out, 0x06054b50);
    put<uint16_t>(out, 0);
    put<uint16_t>(out, 0);
    put<uint16_t>(out, count);
    put<uint16_t>(out, count);
    put<uint32_t>(out, static_cast<uint32_t>(central.size()));
    put<uint32_t>(out, cd_offset);
    put<uint16_t>(out, 0);
    return out;
}

std::vector<std::pair<std::string, NpyArray>> npz_decode(const std::string& bytes) {
    // The end-of-central-directory record sits in the last 22 + 65535 bytes.
    if (bytes.size() < 22) throw std::runtime_error("not a zip archive (too short)");
    size_t eocd = std::string::npos;
    // The scan starts at the latest possible record start, bytes.size() - 22, and moves backwards,
    // so the signature nearest the end wins; in a 100-byte file the candidates are 78 down to 0.
    const size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
    for (size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
        if (get<uint32_t>(bytes, at) == 0x06054b50) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string::npos) throw std::runtime_error("not a zip archive (no end of central directory)");

    uint64_t count = get<uint16_t>(bytes, eocd + 10);
    uint64_t cd_offset = get<uint32_t>(bytes, eocd + 16);
    // A saturated count or offset means the real values are in the ZIP64 end record. The 20-byte
    // locator just before this record gives that record's position at +8; its count is read at +32
    // and the directory offset at +48.
    if ((count == 0xFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 && get<uint32_t>(bytes, eocd - 20) == 0x07064b50) {
        const uint64_t z64 = get<uint64_t>(bytes, eocd - 20 + 8);
        if (get<uint32_t>(bytes, z64) != 0x06064b50) throw std::runtime_error("bad zip64 end record");
        count = get<uint64_t>(bytes, z64 + 32);
        cd_offset = get<uint64_t>(bytes, z64 + 48);
    }

    std::vector<std::pair<std::string, NpyArray>> out;
    size_t at = cd_offset;
    // Each central record has 46 fixed bytes followed by the name, extra and comment; only the
    // method, CRC, sizes, the three lengths and the local header offset are read.
    for (uint64_t e = 0; e < count; ++e) {
        if (get<uint32_t>(bytes, at) != 0x02014b50) throw std::runtime_error("bad central directory record");
        const uint16_t method = get<uint16_t>(bytes, at + 10);
        const uint32_t crc = get<uint32_t>(bytes, at + 16);
        uint64_t csize = get<uint32_t>(bytes, at + 20);
        uint64_t usize = get<uint32_t>(bytes, at + 24);
        const uint16_t name_len = get<uint16_t>(bytes, at + 28);
        const uint16_t extra_len = get<uint16_t>(bytes, at + 30);
        const uint16_t comment_len = get<uint16_t>(bytes, at + 32);
        uint64_t local = get<uint32_t>(bytes, at + 42);
        if (at + 46 + name_len > bytes.size()) throw std::runtime_error("truncated central directory");
        const std::string name = bytes.substr(at + 46, name_len);
        // ZIP64 values appear in this order, only for fields that overflowed.
        for (size_t x = at + 46 + name_len; x + 4 <= at + 46 + name_len + extra_len;) {
            // Extra data is a run of id and length blocks; only id 0x0001 is read, and the walk
            // ends when fewer than four bytes of extra data remain.
            const uint16_t id = get<uint16_t>(bytes, x), len = get<uint16_t>(bytes, x + 2);
            if (id == 0x0001) {
                size_t y = x + 4;
                if (usize == 0xFFFFFFFF) usize = get<uint64_t>(bytes, y), y += 8;
                if (csize == 0xFFFFFFFF) csize = get<uint64_t>(bytes, y), y += 8;
                if (local == 0xFFFFFFFF) local = get<uint64_t>(bytes, y);
            }
            x += 4 + len;
        }
        at += 46 + name_len + extra_len + comment_len;

        if (method != 0) throw std::runtime_error("zip entry '" + name + "' is compressed; only stored entries are supported");
        if (get<uint32_t>(bytes, local) != 0x04034b50) throw std::runtime_error("bad local header for '" + name + "'");
        // Data follows the 30-byte local header plus its own name and extra lengths, read from the
        // local header because its extra field can differ from the central one; npz_encode writes
        // 20 extra bytes locally and none centrally.
        const size_t data_at = local + 30 + get<uint16_t>(bytes, local + 26) + get<uint16_t>(bytes, local + 28);
        if (data_at + csize > bytes.size()) throw std::runtime_error("truncated zip entry '" + name + "'");
        const std::string data = bytes.substr(data_at, csize);
        // Checked against the CRC from the central record, so a damaged entry throws instead of
        // being decoded.
        if (crc32(data.data(), data.size()) != crc) throw std::runtime_error("CRC mismatch in zip entry '" + name + "'");
        (void)usize;
        std::string key = name;
        // Strips ".npy" so keys match the names passed to npz_encode; a name that is exactly
        // ".npy" keeps it.
        if (key.size() > 4 && key.compare(key.size() - 4, 4, ".npy") == 0) key.resize(key.size() - 4);
        out.emplace_back(key, npy_decode(data));
    }
    return out;
}

// Linear search that returns a copy of the first array with that key; the error message names the
// entry with the suffix it has inside the archive.
NpyArray npz_entry(const std::vector<std::pair<std::string, NpyArray>>& archive, const std::string& name) {
    for (const auto& [key, array] : archive)
        if (key == name) return array;
    throw std::runtime_error("There is no item named '" + name + ".npy' in the archive");
}

}  // namespace nimbrel
