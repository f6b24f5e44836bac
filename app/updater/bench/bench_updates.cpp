// Verifying a 100 MiB update package, beside libsodium's bare BLAKE2b-512 and Ed25519, and the
// resident memory of a package downloaded over HTTPS and held in `pending`. Run as root (the
// download uses the service namespace and `openssl s_server` on 127.0.0.1:443).
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "testing/rig.h"
#include "updater/minisign.h"
#include "updates/updates.h"
#include "updater_testkit/updater_fixture.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t package_size = std::size_t{100} << 20;

struct Package {
    qupdate_test::TempDir dir;
    qupdate_test::SigningKey key{dir.path() / "key"};
    std::string bytes;
    std::string hashed, legacy;
    qupdate::PublicKey public_key;
    // The Ed25519 signatures themselves (the second line of each file, after algorithm and key id).
    std::string hashed_sig, legacy_sig;
    Package() {
        bytes.resize(package_size);
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        hashed = key.sign(bytes);
        legacy = key.sign(bytes, true);
        public_key = *qupdate::parse_public_key(key.public_key());
        hashed_sig = signature_of(hashed);
        legacy_sig = signature_of(legacy);
    }
    static std::string signature_of(const std::string& file) {
        auto first = file.find('\n') + 1;
        return qupdate::base64_decode(file.substr(first, file.find('\n', first) - first))->substr(10);
    }
};

Package& package() {
    static Package p;
    return p;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package_size));
}

void BM_verify_hashed(benchmark::State& state) {
    auto& p = package();
    for (auto _ : state)
        if (qupdate::verify_signature(p.public_key, p.bytes, p.hashed)) state.SkipWithError("does not verify");
    report(state);
}

void BM_verify_legacy(benchmark::State& state) {
    auto& p = package();
    for (auto _ : state)
        if (qupdate::verify_signature(p.public_key, p.bytes, p.legacy)) state.SkipWithError("does not verify");
    report(state);
}

// What the hashed check costs at the least: BLAKE2b-512 of the bytes and one Ed25519 check.
void BM_bare_blake2b_ed25519(benchmark::State& state) {
    auto& p = package();
    auto sig = reinterpret_cast<const unsigned char*>(p.hashed_sig.data());
    for (auto _ : state) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(p.bytes.data()), p.bytes.size(),
                           nullptr, 0);
        if (crypto_sign_verify_detached(sig, hash, sizeof hash, p.public_key.key.data()) != 0)
            state.SkipWithError("the hashed signature does not verify");
    }
    report(state);
}

// The same for a legacy signature: Ed25519 over the whole package.
void BM_bare_ed25519_whole(benchmark::State& state) {
    auto& p = package();
    auto sig = reinterpret_cast<const unsigned char*>(p.legacy_sig.data());
    for (auto _ : state)
        if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(p.bytes.data()), p.bytes.size(),
                                        p.public_key.key.data()) != 0)
            state.SkipWithError("the legacy signature does not verify");
    report(state);
}

BENCHMARK(BM_verify_hashed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_verify_legacy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_bare_blake2b_ed25519)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_bare_ed25519_whole)->Unit(benchmark::kMillisecond)->MinTime(2.0);

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The check and the download of the automatic loop, then the package held in `pending`.
void measure_pending_memory() {
    if (!qupdate_test::g_namespace.error.empty()) {
        std::printf("pending memory: skipped (%s)\n", qupdate_test::g_namespace.error.c_str());
        return;
    }
    qupdate_test::TempDir dir;
    qupdate_test::SigningKey key(dir.path() / "key");
    fs::path www = dir.path() / "www";
    fs::create_directories(www / "pkg");
    // Made by other processes, so that the peak below is the download's own. s_server -HTTP
    // sends each file as it is, so the files begin with the answer's header, as the service's
    // would (with the length).
    fs::path raw = dir.path() / "package";
    testkit::run({"sh", "-c", "head -c " + std::to_string(package_size) + " /dev/urandom > '" + raw.string() + "'"});
    std::string signature = key.sign_file(raw);
    auto header = [](std::size_t length, const char* type) {
        return "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(type) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    std::ofstream(www / "pkg/header", std::ios::binary) << header(package_size, "application/octet-stream");
    testkit::run({"sh", "-c", "cat '" + (www / "pkg/header").string() + "' '" + raw.string() + "' > '" +
                                  (www / "pkg/new").string() + "'"});
    fs::create_directories(www / "desktop/update/linux/x86_64");
    // s_server looks the whole request target up as a file name, query included.
    std::string description = qupdate_test::update_json("0.8.0", qupdate_test::service_url("/pkg/new"), signature);
    std::ofstream(www / "desktop/update/linux/x86_64/0.7.5?bundle=appimage", std::ios::binary)
        << header(description.size(), "application/json") << description;
    testkit::MachineLock port("port-443", std::chrono::minutes(3));
    auto server = testkit::Child::spawn({"sh", "-c",
                                         "cd '" + www.string() + "' && exec openssl s_server -quiet -accept 443 -HTTP -cert '" +
                                             qupdate_test::g_namespace.cert_file + "' -key '" +
                                             qupdate_test::g_namespace.key_file + "'"});
    testkit::wait_until([] { return testkit::run({"sh", "-c", "exec 3<>/dev/tcp/127.0.0.1/443"}).status == 0; },
                        std::chrono::seconds(10));

    auto state = std::make_shared<quelto::UpdateState>();
    quelto::UpdateServices services;
    services.base_url = [] { return *quelto::Url::parse(qupdate_test::service_url("/")); };
    services.public_key = key.public_key();
    services.installation = qupdate::Installation{qupdate::Bundle::appimage, dir.path() / "Q.AppImage"};
    auto updates = quelto::Updates::create(state, services);
    auto updater = updates->build_updater();
    long before = status_kib("VmRSS:");
    auto found = updater->check();
    if (!found || !*found) {
        std::printf("pending memory: check failed: %s\n", found ? "no update" : found.error().c_str());
        return;
    }
    auto bytes = updater->download(**found, {});
    if (!bytes) {
        std::printf("pending memory: download failed: %s\n", bytes.error().c_str());
        return;
    }
    state->pending.set(quelto::PendingUpdate{**found, std::move(bytes).value()});
    long held = status_kib("VmRSS:");
    long peak = status_kib("VmHWM:");
    std::printf("pending memory: package %zu MiB; resident %ld MiB before the check, %ld MiB with the package in "
                "pending (+%ld MiB); peak %ld MiB\n",
                package_size >> 20, before >> 10, held >> 10, (held - before) >> 10, peak >> 10);
    server->kill(SIGTERM);
}

} // namespace

int main(int argc, char** argv) {
    qupdate_test::g_namespace = testkit::enter_service_namespace(SERVICE_HOST);
    if (sodium_init() < 0) return 1;
    measure_pending_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
