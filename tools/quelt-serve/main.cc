// SPDX-License-Identifier: MIT
// quelt-serve: speech segments as a network service, on libquelt-core.
#include <cstdio>
#include <cstdlib>

#include "auth.h"
#include "config.h"
#include "logging.h"
#include "models.h"
#include "quelt_core.h"
#include "server.h"
#include "usable_cpus.h"

// Brings the server up in order: configuration, token file, model, listening sockets, then the
// run. A step that fails prints its reason and returns 2 before a later one starts, so no port is
// opened without a loaded model. When parsing alone settles the matter it returns 0.
int main(int argc, char **argv) {
    ConfigOutcome parsed = parse_config(argc, argv);
    if (parsed.kind == ConfigOutcome::done) return 0;
    if (parsed.kind == ConfigOutcome::usage_error) {
        fprintf(stderr, "quelt-serve: %s\n(quelt-serve --help tells more)\n", parsed.message.c_str());
        return 2;
    }
    Config &config = parsed.config;
    const int cpus = process_usable_cpus() > 0 ? process_usable_cpus() : 1;
    // Zero means not set: one thread and one worker for each usable CPU.
    if (!config.threads) config.threads = cpus;
    if (!config.workers) config.workers = cpus;
    set_log_successes(config.verbose);
    quelt_core_verbose(0);

    Auth auth;
    if (!config.token_file.empty()) {
        Expected<Auth> a = Auth::from_file(config.token_file);
        if (!a) {
            log_line(a.error());
            return 2;
        }
        auth = std::move(*a);
    }
    // Declared before server, so it is destroyed after it.
    ModelStore models(config.model);
    if (Status s = models.load(); !s) {
        log_line(s.error());
        return 2;
    }
    Server server(config, std::move(auth), models);
    if (Status s = server.listen(); !s) {
        log_line(s.error());
        return 2;
    }
    return server.run();
}
