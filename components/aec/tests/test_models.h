// Test-only: the small ONNX models in tests/models, read as model images. Shared with the
// tests of the echo services built on the canceller.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace aec_testing {

// The image of `name`.onnx in AEC_TEST_MODEL_DIR; the test fails when it cannot be read.
inline std::vector<std::byte> test_model(const std::string& name) {
    std::ifstream in(std::string(AEC_TEST_MODEL_DIR) + "/" + name + ".onnx", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << name;
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

} // namespace aec_testing
