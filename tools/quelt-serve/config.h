// SPDX-License-Identifier: MIT
// The command line of quelt-serve: where it listens, its model, its limits.
#ifndef QUELT_SERVE_CONFIG_H
#define QUELT_SERVE_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ListenAddress {
    std::string host;  // an IP address, without brackets
    uint16_t port = 0;
};

struct Config {
    std::vector<ListenAddress> listen;  // 127.0.0.1:8750 when none is given
    int threads = 0;                    // I/O threads; 0: one per usable CPU
    int workers = 0;                    // detection threads for requests; 0: one per usable CPU
    std::string model;                  // -m, else $QUELT_VAD_MODEL
    std::string token_file;
    std::string port_file;
    size_t max_body = 64u << 20;
    size_t max_message = 1u << 20;
    int max_streams = 1000;
    int max_queue = 64;
    double idle_timeout_s = 30;
    int max_pending_events = 256;
    double drain_timeout_s = 10;
    bool verbose = false;
};

struct ConfigOutcome {
    enum Kind { run, done, usage_error } kind = run;
    Config config;
    std::string message;  // of a usage error
};

ConfigOutcome parse_config(int argc, char **argv);

// ADDR:PORT or [IPV6]:PORT; the message of a bad one.
bool parse_listen(const std::string &text, ListenAddress *out, std::string *message);

// How an address is written back: [::1]:8750, 127.0.0.1:8750.
std::string address_text(const std::string &host, uint16_t port);

#endif
