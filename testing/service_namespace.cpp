/*
 * Makes unmodified programs in a test process reach a local HTTPS server under a given host name.
 * The entry function picks an address, detaches the process's mounts, creates certificates in a
 * temporary folder, and only then mounts edited copies over the hosts file and CA bundle. Its
 * result carries the address and paths that become server options, or a text in `error`, which
 * callers must check first.
 */
#include "testing/service_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "testing/rig.h"

#include <gtest/gtest.h>

namespace testkit {

namespace {

// A loopback address of this process alone: 127.64.0.0 and up, spread over the process id
// (below 2^22), so that test processes running at once never share the host's port 443.
std::string own_loopback_address() {
    const auto pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(64 + ((pid >> 16) & 0x3f)) + "." + std::to_string((pid >> 8) & 0xff) + "." +
           std::to_string(pid & 0xff);
}

} // namespace

ServiceNamespace enter_service_namespace(const std::string& host, const std::vector<std::string>& extra_hosts) {
    auto failed = [](std::string why) {
        ServiceNamespace ns;
        ns.error = std::move(why);
        return ns;
    };
    ServiceNamespace ns;
    ns.address = own_loopback_address();
    if (unshare(CLONE_NEWNS) != 0) return failed(std::string("unshare: ") + std::strerror(errno));
    // The new namespace starts as a copy whose mounts may still propagate to the host. The whole
    // tree must turn private before the bind mounts below, or the edited files could appear for
    // the rest of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed(std::string("private mounts: ") + std::strerror(errno));
    // Lives as long as the process: the server reads the certificate later.
    static std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    auto path = [](const char* name) { return (dir->path() / name).string(); };
    // A wildcard covers one label and not the bare host, so both names are listed.
    std::string names = "DNS:" + host + ",DNS:*." + host;
    std::string mapped = host + " app." + host;
    for (const auto& extra : extra_hosts) {
        names += ",DNS:" + extra;
        mapped += " " + extra;
    }
    write_file(path("ext.cnf"), "basicConstraints=CA:FALSE\nsubjectAltName=" + names + ",IP:" + ns.address + "\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Quelto Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path("server.key"), "-out", path("server.csr"), "-subj", "/CN=" + host},
        {"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("ext.cnf")},
    };
    // Order matters: the last step signs the second step's request with the first step's CA.
    for (const auto& step : steps) {
        auto r = run(step);
        if (r.status != 0) return failed("openssl: " + r.err);
    }
    // The newline in front keeps the entry on its own line when /etc/hosts does not end with one.
    write_file(path("hosts"), read_file("/etc/hosts") + "\n" + ns.address + " " + mapped + "\n");
    write_file(path("bundle.crt"), read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(path("ca.pem")));
    if (mount(path("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(path("bundle.crt").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
        return failed(std::string("bind mounts: ") + std::strerror(errno));
    ns.cert_file = path("server.pem");
    ns.key_file = path("server.key");
    ns.ca_file = path("ca.pem");
    return ns;
}

int run_tests_in_service_namespace(int argc, char** argv, const std::string& host, ServiceNamespace& entered,
                                   const std::vector<std::string>& extra_hosts) {
    bool listing = false;
    // Searched before InitGoogleTest runs, because that removes the flags it recognises from argv.
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    // A failure does not stop the run here; it is left in `entered.error` for the tests to look
    // at.
    if (!listing) entered = enter_service_namespace(host, extra_hosts);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

HttpServer::Options service_https_options(const ServiceNamespace& ns) {
    HttpServer::Options o;
    o.address = ns.address;
    o.port = 443;
    o.cert_file = ns.cert_file;
    o.key_file = ns.key_file;
    return o;
}

} // namespace testkit
