#pragma once

// Paths and files go through Boost.Filesystem: Apple's libc++ has
// std::filesystem only from macOS 10.15, and the installer runs on 10.13.
// Version 4 of the library has the standard's path semantics ("a/b/" has an
// empty file name, ".profile" has no extension), so code reads the same as
// it would with std::filesystem.
#ifndef BOOST_FILESYSTEM_VERSION
#define BOOST_FILESYSTEM_VERSION 4
#endif
#if BOOST_FILESYSTEM_VERSION != 4
#error "the installer is written against Boost.Filesystem version 4"
#endif

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

namespace korvel {
namespace fs = boost::filesystem;
using fs_error = boost::system::error_code;

// `mkdir -p`: makes the folder and any missing parent. A failure carries the
// system's own reason for the first folder that could not be made ("Not a
// directory" where a file stands in the way); Boost's create_directories
// reports "File exists" there, which sends a user looking for the wrong thing.
fs_error make_directories(const fs::path& folder);
}  // namespace korvel
