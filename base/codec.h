// Base64, MD5 and text splitting. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 with "=" padding and no line breaks; empty for no bytes.
std::string Base64Encode(const std::vector<std::uint8_t>& bytes);
// Decodes into an array of floor(3n/4) minus the padding bytes; bytes the
// decoder does not deliver stay zero. Texts under two characters give an
// empty array. Throws std::invalid_argument for "==", the one text whose
// computed length is negative.
std::vector<std::uint8_t> Base64Decode(std::string_view text);

// 32 lowercase hex digits of the MD5 digest; empty for a null or empty range.
std::string Md5Hex(const void* data, std::size_t length);
// MD5 of a file's content; empty when it cannot be opened.
std::string FileMd5Hex(const std::filesystem::path& path);

// The non-empty runs between delimiters, in order.
std::vector<std::string> SplitString(std::string_view text, char delimiter);
