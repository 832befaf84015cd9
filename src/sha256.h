// SHA-256 of a block of bytes, as lowercase hex: S3's signed requests carry the hash of their
// body, and neither Schannel nor every curl build hands one out.
#pragma once

#include <string>

std::string sha256Hex(const std::string& bytes);
