// The start of a benchmark of the real program on the service's https origin: the private mount
// namespace (entered first, before any thread exists), folders of its own, a session bus and
// the service's test server. Root.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/http_server.h"
#include "testing/program_env.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

struct ServiceBench {
    testkit::ServiceNamespace ns = testkit::enter_service_namespace(SERVICE_HOST);
    testkit::TempDir dir;
    std::unique_ptr<testkit::SessionBus> session;
    std::unique_ptr<testkit::HttpServer> server;

    // Says on stderr what is missing when something could not start.
    bool start() {
        if (!ns.error.empty()) {
            std::fprintf(stderr, "namespace: %s\n", ns.error.c_str());
            return false;
        }
        session = std::make_unique<testkit::SessionBus>(dir / "run/bus");
        if (!session->up()) return false;
        server = std::make_unique<testkit::HttpServer>(testkit::service_https_options(ns));
        return true;
    }
    // A program's environment with its folders under `folders` and the service's root as its base.
    testkit::EnvChanges program_env(const std::filesystem::path& folders) const {
        return testkit::program_env(folders, *session, "https://" + std::string(SERVICE_HOST) + "/");
    }
};
