#pragma once

// Marks the classes and functions that libquorvix_driver exports; the library
// is built with hidden visibility, so anything without it stays internal.
#define QUORVIX_EXPORT __attribute__((visibility("default")))
