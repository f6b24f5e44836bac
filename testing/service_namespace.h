// Reaching the service host from a test without changing the program: the calling process
// moves into a private mount namespace where a bind-mounted hosts file sends the host (and
// "app." + host, and any `extra_hosts`, such as a meeting platform's) to a loopback address of
// the process's own and a bind-mounted CA bundle also trusts a test CA made here with openssl;
// the certificate it signs names the host, its subdomains, the extra hosts and that address.
// Call at the very start of main, before any thread exists, as root. Nothing outside the
// process (and its children) changes; the mounts vanish with it.
#pragma once

#include <string>
#include <vector>

#include "testing/http_server.h"

namespace testkit {

struct ServiceNamespace {
    std::string error; // empty when the namespace stands
    std::string cert_file;
    std::string key_file;
    std::string ca_file; // the test CA (PEM), for programs that keep their own trust store
    std::string address; // the loopback address the hosts are mapped to, one per test process
};

ServiceNamespace enter_service_namespace(const std::string& host, const std::vector<std::string>& extra_hosts = {});

// The main of a test program whose tests need the namespace: enters it into `entered` (not
// when GoogleTest only lists the tests), then runs the tests.
int run_tests_in_service_namespace(int argc, char** argv, const std::string& host, ServiceNamespace& entered,
                                   const std::vector<std::string>& extra_hosts = {});

// A test server for the service host: HTTPS on the namespace's address, port 443, with its
// certificate.
HttpServer::Options service_https_options(const ServiceNamespace& ns);

} // namespace testkit
