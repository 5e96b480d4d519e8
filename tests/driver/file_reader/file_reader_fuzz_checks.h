#pragma once

// The properties that any file must keep through the file reader, shared by
// the libFuzzer target and its seeded twin in the test suite.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvix::test {

// Input layout: byte 0 chooses whether the system's header is put before the
// rest (bit 0) and seeds the operations; with the header, bytes 1..4 are its
// start timestamp. The file goes to a scratch folder (in /dev/shm where there
// is one, else under TMPDIR), is opened twice (index built, then loaded) and the same operations run on both
// readers. Answers an empty text when every property holds, else what broke.
std::string checkFileReaderInput(const uint8_t* data, size_t size);

}  // namespace quorvix::test
