#pragma once

// The one place where the POSIX and Windows builds differ: how a
// drive-letter path is reached, and where htonl comes from.

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // htonl, from ws2_32
#else
#include <arpa/inet.h>  // htonl
#endif

#include <string>

// Returns the path at which this host reaches `path`, a Windows path such as
// "d:/dir/file". Windows opens it as written; POSIX reaches "X:/rest" at
// "<drive root>/x/rest", the drive root being fixed when the tool is built.
std::string host_path(const char* path);
