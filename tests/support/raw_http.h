#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace nimbrel::testing {

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Sends one request over a fresh loopback connection and reads until the
// server closes it (the request asks for Connection: close).
RawResponse http_request(uint16_t port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

// Reads a streamed response until `enough` says so, then hangs up.
std::string http_read_stream(uint16_t port, const std::string& target,
                             const std::function<bool(const std::string& so_far)>& enough);

RawResponse parse_response(const std::string& raw);

}  // namespace nimbrel::testing
