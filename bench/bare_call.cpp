// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "bare_call.h"

namespace BareCall {
namespace {

char buffer[1];

}  // namespace

void Push(const std::string&) {}
std::string Peek() { return std::string(); }
std::string Pop() { return std::string(); }
void Set(std::uint64_t, const std::string&) {}
std::string Get(std::uint64_t) { return std::string(); }
char* Buffer() { return buffer; }

}  // namespace BareCall
