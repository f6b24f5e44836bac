// The updater against a real HTTPS server on the service host, with packages signed by
// minisign: endpoint, check, download with signature checks, installation and hand-over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/read_only_folder.h"
#include "updater/semver.h"
#include "updater/updater.h"
#include "updater_testkit/updater_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace qupdate_test;
using qupdate::Bundle;
using qupdate::Installation;
using qupdate::Updater;
using qupdate::UpdaterConfig;

// An upper bound for a request to show up at the server, not a delay: a test goes on as soon as it
// is there.
constexpr auto wait_limit = std::chrono::seconds(20);
// The updater fills the braces itself. For the fixture's AppImage configuration the result is
// /desktop/update/linux/x86_64/0.7.5?bundle=appimage, which the check test looks for at the
// server.
const std::string endpoint_path = "/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";

// Gives each test its own folder, signing key, HTTPS server and an installed "old" AppImage. The
// member order matters: key and image are initialised from dir, so dir must be declared before
// them, and it is destroyed after them.
struct UpdaterServer : ::testing::Test {
    TempDir dir;
    SigningKey key{dir.path() / "key"};
    std::unique_ptr<testkit::HttpServer> server;
    fs::path image = dir.path() / "app" / "Quelto.AppImage";

    // Where the server cannot be had, the tests are skipped with the reason instead of failing,
    // and nothing after that line runs. The image gets the mode 0750 so that the replacement test
    // can tell a kept mode from a default one.
    void SetUp() override {
        std::string why;
        server = service_server(&why);
        if (!server) GTEST_SKIP() << why;
        fs::create_directories(image.parent_path());
        write_file(image, "#!/bin/sh\necho old\n", 0750);
    }

    // The tests' common starting point: version 0.7.5 on x86_64, trusting the fixture's key. Only
    // the installation and the command runner vary; tests that need another limit change the
    // returned copy before building.
    UpdaterConfig config(Installation at, qupdate::CommandRunner runner = {}) const {
        UpdaterConfig c;
        c.endpoint = service_url(endpoint_path);
        c.public_key = key.public_key();
        c.current_version = "0.7.5";
        c.installation = std::move(at);
        c.processor = "x86_64";
        c.runner = std::move(runner);
        return c;
    }
    Updater appimage_updater() const {
        auto built = Updater::build(config({Bundle::appimage, image}));
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return std::move(built).value();
    }
    // Answers the check with `version`, the package at /pkg/new signed by `signature`.
    void offer(std::string_view version, const std::string& signature, std::string package_url = "") {
        // The default address stays unserved unless a test serves /pkg/new itself; a caller passes
        // its own address to test how it is judged.
        if (package_url.empty()) package_url = service_url("/pkg/new");
        // The wildcard takes in the target, processor and version parts of the path. Tests call
        // this repeatedly and count on the latest answer being the one served.
        server->serve("/desktop/update/*", update_json(version, package_url, signature), "application/json");
    }
};

// Needs no server. Each remote version is compared with 0.7.5; "0.7.10" is the case that a
// comparison as text would get wrong, since "1" sorts before "5" while 10 is above 5. A
// pre-release of 0.7.5 itself counts as older, one of 0.7.6 as newer.
TEST(UpdaterVersion, PrecedenceFollowsSemanticVersions) {
    struct Case {
        const char* remote;
        bool newer;
    } cases[] = {{"0.8.0", true},  {"v0.8.0", true},      {"0.7.10", true},  {"0.7.5", false},
                 {"0.7.5-rc.1", false}, {"0.7.4", false}, {"0.7.6-alpha", true}, {"1.0.0+build.5", true}};
    auto current = qupdate::Version::parse("0.7.5");
    ASSERT_TRUE(current);
    for (const auto& c : cases) {
        auto v = qupdate::Version::parse(c.remote);
        ASSERT_TRUE(v) << c.remote;
        EXPECT_EQ(qupdate::compare(*v, *current) > 0, c.newer) << c.remote;
    }
    // rc.1 and rc.2 share "rc" and differ in the number, 1 below 2. alpha is a prefix of
    // alpha.beta, so the shorter list ranks lower.
    auto rc1 = qupdate::Version::parse("1.0.0-rc.1"), rc2 = qupdate::Version::parse("1.0.0-rc.2"),
         alpha = qupdate::Version::parse("1.0.0-alpha"), beta = qupdate::Version::parse("1.0.0-alpha.beta");
    EXPECT_LT(qupdate::compare(*rc1, *rc2), 0);
    EXPECT_LT(qupdate::compare(*alpha, *beta), 0);
    // In order: no parts, two parts, a leading zero, an empty pre-release identifier, a numeric
    // identifier with a leading zero, a letter other than the leading v, and four parts.
    for (const char* bad : {"", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "x1.2.3", "1.2.3.4"})
        EXPECT_FALSE(qupdate::Version::parse(bad)) << bad;
}

// One configuration is changed step by step, so each refusal has a single cause: first a plain
// http endpoint with a served processor, then an https endpoint with an unserved one, then both
// acceptable.
TEST(UpdaterBuild, RefusesPlainHttpAndUnservedProcessors) {
    TempDir dir;
    SigningKey key(dir.path() / "k");
    UpdaterConfig c;
    c.public_key = key.public_key();
    c.current_version = "0.7.5";
    c.installation = {Bundle::deb, "/usr/bin/quelto-desktop"};
    c.processor = "x86_64";
    c.endpoint = "http://quelto.app/desktop/update/{{target}}";
    auto refused = Updater::build(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), qupdate::err_endpoint_not_https);
    c.endpoint = "https://quelto.app:8443" + endpoint_path;
    c.processor = "riscv64";
    auto unserved = Updater::build(c);
    ASSERT_FALSE(unserved);
    EXPECT_EQ(unserved.error(), qupdate::err_unsupported_processor);
    c.processor = "aarch64";
    auto built = Updater::build(c);
    ASSERT_TRUE(built);
    // Shows the whole expansion: the port is kept, the target is "linux", and the bundle comes
    // from the installation, not from the endpoint's text.
    EXPECT_EQ(built->request_url(), "https://quelto.app:8443/desktop/update/linux/aarch64/0.7.5?bundle=deb");
}

TEST(UpdaterBuild, FindsHowTheProgramWasInstalled) {
    TempDir dir;
    fs::path image = dir.path() / "Q.AppImage";
    write_file(image, "x", 0755);
    std::vector<std::vector<std::string>> asked;
    auto runner_owning = [&](std::string tool) -> qupdate::CommandRunner {
        return [&asked, tool](const std::vector<std::string>& argv) -> qrt::Expected<int, std::string> {
            asked.push_back(argv);
            return argv[0] == tool ? 0 : 1;
        };
    };
    auto at = qupdate::find_installation(image.string(), "/opt/q/quelto", runner_owning("none"));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->bundle, Bundle::appimage);
    EXPECT_EQ(at->path, image);
    // An existing absolute image path settles the question, so no package tool may be started.
    EXPECT_TRUE(asked.empty());

    // A relative path or a folder is no AppImage; then the package tools are asked.
    for (std::string bad : {std::string("Q.AppImage"), dir.path().string()}) {
        // The record is shared by all runners made here, so it is emptied before each round;
        // otherwise the count of 2 below would include earlier calls.
        asked.clear();
        EXPECT_FALSE(qupdate::find_installation(bad, "/opt/q/quelto", runner_owning("none"))) << bad;
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0], (std::vector<std::string>{"dpkg-query", "-S", "/opt/q/quelto"}));
        EXPECT_EQ(asked[1], (std::vector<std::string>{"rpm", "-qf", "/opt/q/quelto"}));
    }
    auto deb = qupdate::find_installation(std::nullopt, "/usr/bin/quelto", runner_owning("dpkg-query"));
    ASSERT_TRUE(deb);
    EXPECT_EQ(deb->bundle, Bundle::deb);
    // dpkg-query answers 1 here, so this also covers going on to rpm after the first tool says no.
    auto rpm = qupdate::find_installation(std::nullopt, "/usr/bin/quelto", runner_owning("rpm"));
    ASSERT_TRUE(rpm);
    EXPECT_EQ(rpm->bundle, Bundle::rpm);
    // The real tools: this test binary belongs to no package.
    EXPECT_FALSE(qupdate::find_installation(std::nullopt, fs::read_symlink("/proc/self/exe"), qupdate::system_runner()));
}

TEST_F(UpdaterServer, CheckAsksTheEndpointAndReadsTheAnswer) {
    auto updater = appimage_updater();
    // 204 is the server's way to say there is no update. The check must then succeed with an empty
    // optional inside, which is different from failing.
    server->handle("/desktop/update/*", [](const testkit::HttpRequest&) {
        testkit::HttpResponse r;
        r.status = 204;
        return r;
    });
    auto none = updater.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    // The path carries the expanded placeholders; the query is kept apart from it and compared on
    // its own.
    auto request = server->wait_for("/desktop/update/linux/x86_64/0.7.5", wait_limit);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->query, "bundle=appimage");
    EXPECT_EQ(request->header("accept"), "application/json");

    // Nothing is served at /pkg/new in this test, so the check has to work from the description
    // alone. The signature is only carried along for a later download and must come back
    // unchanged.
    std::string signature = key.sign("package");
    offer("0.8.0", signature);
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.8.0");
    EXPECT_EQ((*found)->url, service_url("/pkg/new"));
    EXPECT_EQ((*found)->signature, signature);
    EXPECT_EQ((*found)->notes, "Fixes");

    // Versions that are not newer give a successful but empty answer, not an error. The leading v
    // and the two-digit patch number are run here through the server as well as through the
    // parser's own test.
    for (auto [version, newer] : {std::pair{"v0.8.0", true}, {"0.7.10", true}, {"0.7.5", false},
                                  {"0.7.5-rc.1", false}, {"0.7.4", false}}) {
        offer(version, signature);
        auto answer = updater.check();
        ASSERT_TRUE(answer) << version << ": " << answer.error();
        EXPECT_EQ(answer->has_value(), newer) << version;
    }
}

TEST_F(UpdaterServer, CheckRefusesWhatItCannotUse) {
    auto updater = appimage_updater();
    std::string signature = key.sign("package");
    // The version is newer and the description complete, so the plain http package address is the
    // only reason left to refuse.
    offer("0.8.0", signature, "http://" + std::string(SERVICE_HOST) + "/pkg/new");
    auto plain = updater.check();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), qupdate::err_package_not_https);

    // Four separate causes: an error status with valid JSON, a body that is not JSON, a
    // description without a version, and a version that does not parse.
    struct Case {
        int status;
        std::string body;
    } cases[] = {{500, "{}"}, {200, "not json"}, {200, R"({"url":"https://x/p","signature":"AA=="})"},
                 {200, R"({"version":"eight","url":"https://x/p","signature":"AA=="})"}};
    for (const auto& c : cases) {
        // The handler stays with the server and answers from its side, so it holds its own copy of
        // the case instead of a reference into the loop.
        server->handle("/desktop/update/*", [c](const testkit::HttpRequest&) {
            testkit::HttpResponse r;
            r.status = c.status;
            r.body = c.body;
            r.content_type = "application/json";
            return r;
        });
        auto answer = updater.check();
        EXPECT_FALSE(answer) << c.status << " " << c.body;
    }
}

TEST_F(UpdaterServer, PlatformEntryForThisBundleWins) {
    auto updater = appimage_updater();
    std::string signature = key.sign("package");
    {
        // The general linux-x86_64 entry stands first on purpose of order: taking the first match
        // would yield /pkg/plain. The signature file has several lines and goes into the JSON as
        // Base64.
        std::string body = R"({"version":"0.9.0","notes":"n","pub_date":"d","platforms":{)"
                           R"("linux-x86_64":{"url":")" + service_url("/pkg/plain") + R"(","signature":")" +
                           base64(signature) + R"("},)"
                           R"("linux-x86_64-appimage":{"url":")" + service_url("/pkg/image") +
                           R"(","signature":")" + base64(signature) + R"("}}})";
        server->serve("/desktop/update/*", body, "application/json");
    }
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->url, service_url("/pkg/image"));
}

// Every alteration of the signature file, or another key, fails; both kinds pass.
TEST_F(UpdaterServer, DownloadVerifiesTheSignature) {
    auto updater = appimage_updater();
    std::string package = "#!/bin/sh\necho new\n";
    server->serve("/pkg/new", package, "application/octet-stream");
    // The optional second argument asks for the legacy kind of signature, over the bytes
    // themselves instead of their hash.
    std::string hashed = key.sign(package), legacy = key.sign(package, true);
    for (const auto& signature : {hashed, legacy}) {
        qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/new"), signature};
        // How the body is cut into pieces is up to the transfer, so only "at least one" can be
        // expected, not an exact count.
        std::size_t pieces = 0;
        bool finished = false;
        auto bytes = updater.download(update, {[&](std::size_t, std::uint64_t) { ++pieces; }, [&] { finished = true; }});
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, package);
        EXPECT_GT(pieces, 0u);
        EXPECT_TRUE(finished);
    }

    // Lines are counted from 0: 1 is the signature, 2 the trusted comment, 3 the global signature.
    auto line = [](const std::string& file, int n) {
        std::istringstream in(file);
        std::string l;
        for (int i = 0; i <= n; ++i) std::getline(in, l);
        return l;
    };
    auto with_line = [&](const std::string& file, int n, const std::string& replacement) {
        std::istringstream in(file);
        std::string l, out;
        for (int i = 0; std::getline(in, l); ++i) out += (i == n ? replacement : l) + "\n";
        return out;
    };
    // Changes one bit of the decoded bytes and encodes them again. The line stays valid Base64 of
    // the same length, so a refusal must come from the checks on the content and not from the
    // decoder.
    auto flip_in_base64 = [&](const std::string& file, int n, std::size_t byte) {
        std::string text = line(file, n);
        std::string raw = *qupdate::base64_decode(text);
        raw[byte] ^= 0x01;
        return with_line(file, n, base64(raw));
    };
    TempDir other_dir;
    SigningKey other(other_dir.path());
    std::string flipped_package = package;
    // Byte 3 of "#!/bin/sh" is b, and flipping 0x20 makes it B: same length, one bit apart.
    flipped_package[3] ^= 0x20;
    // In the decoded signature line bytes 2 to 9 are the key id and 10 to 73 the signature, so
    // byte 4 makes a foreign key id and byte 30 a wrong signature. An altered comment or global
    // signature leaves the package signature intact, and only the last check in verify_signature
    // can notice it.
    struct Case {
        const char* what;
        std::string signature;
        std::string served;
    } cases[] = {
        {"a flipped package byte", hashed, flipped_package},
        {"a flipped package byte, legacy", legacy, flipped_package},
        {"another key id", flip_in_base64(hashed, 1, 4), package},
        {"an altered trusted comment", with_line(hashed, 2, "trusted comment: quelto test packagf"), package},
        {"an altered global signature", flip_in_base64(hashed, 3, 10), package},
        {"a flipped signature byte", flip_in_base64(hashed, 1, 30), package},
        {"another signing key", other.sign(package), package},
    };
    for (const auto& c : cases) {
        server->serve("/pkg/new", c.served, "application/octet-stream");
        qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/new"), c.signature};
        auto bytes = updater.download(update, {});
        EXPECT_FALSE(bytes) << c.what;
        if (!bytes) {
            // Each text verify_signature returns holds the word "signature", which tells its
            // refusals from a failed transfer.
            EXPECT_NE(bytes.error().find("signature"), std::string::npos) << bytes.error();
        }
        // Install checks again, and writes nothing.
        EXPECT_TRUE(updater.install(update, c.served).has_value()) << c.what;
        // The old content must survive each case, since the fixture's image is the one all rounds
        // share.
        EXPECT_EQ(read_file(image), "#!/bin/sh\necho old\n") << c.what;
    }
}

// A body without an announced length is held whole in memory: one above the limit is refused.
TEST_F(UpdaterServer, DownloadWithoutALengthIsBounded) {
    auto c = config({Bundle::appimage, image});
    // 1 << 20 is 1048576 bytes, small enough to test the border quickly in place of the default.
    c.max_package_without_length = 1 << 20;
    auto built = Updater::build(std::move(c));
    ASSERT_TRUE(built) << built.error();
    // The limit itself is allowed: 1048576 bytes pass and 1048577 are refused, as on_data compares
    // with "greater than". The 8 MiB body goes far past the limit.
    struct Case {
        std::size_t size;
        bool accepted;
    } cases[] = {{1 << 20, true}, {(1 << 20) + 1, false}, {8 << 20, false}};
    for (const auto& c : cases) {
        const std::string package(c.size, 'x');
        // A chunked answer has no Content-Length, which is what brings this limit into play; with
        // an announced length the other bound in on_data applies.
        server->handle("/pkg/new", [package](const testkit::HttpRequest&) {
            testkit::HttpResponse r;
            r.content_type = "application/octet-stream";
            r.body = package;
            r.chunked = true;
            return r;
        });
        // Starts at 1 so that the 0 expected below proves the callback really ran.
        std::uint64_t announced = 1;
        qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/new"), key.sign(package)};
        auto bytes = built->download(update, {[&](std::size_t, std::uint64_t length) { announced = length; }, {}});
        EXPECT_EQ(announced, 0u) << "the server announced no length";
        if (c.accepted) {
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(bytes->size(), c.size);
        } else {
            ASSERT_FALSE(bytes) << c.size;
            EXPECT_EQ(bytes.error(), qupdate::err_too_large_without_length);
        }
    }
    // Pins the default that the smaller value above replaced: 268435456 bytes, or 256 MiB.
    EXPECT_EQ(qupdate::default_max_package_without_length, std::uint64_t{256} << 20);
}

TEST_F(UpdaterServer, DownloadReportsTheStatus) {
    auto updater = appimage_updater();
    server->handle("/pkg/gone", [](const testkit::HttpRequest&) {
        testkit::HttpResponse r;
        r.status = 404;
        return r;
    });
    // The signature is for other bytes, but the status must be reported first: a 404 page is never
    // judged as a package.
    qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/gone"), key.sign("x")};
    auto bytes = updater.download(update, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "Download request failed with status: 404");
}

TEST_F(UpdaterServer, AppImageIsReplacedWholeWithItsMode) {
    auto updater = appimage_updater();
    std::string package = "#!/bin/sh\necho new\n";
    // install gets the bytes directly, so nothing has to be served at this address.
    qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/new"), key.sign(package)};
    // install returns the failure text, so an empty optional is success.
    EXPECT_EQ(updater.install(update, package), std::nullopt);
    EXPECT_EQ(read_file(image), package);
    EXPECT_EQ(file_mode(image), 0750u);
    // The folder must hold the image and nothing else, which would reveal a leftover of the
    // replacement.
    EXPECT_EQ(folder_entries(image.parent_path()), std::vector<fs::path>{image}) << "no temporary file left";
}

TEST_F(UpdaterServer, AppImageInAReadOnlyFolderStaysAsItWas) {
    auto updater = appimage_updater();
    std::string package = "#!/bin/sh\necho new\n";
    qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/new"), key.sign(package)};
    std::optional<std::string> failure;
    {
        // Only the installation runs inside this block; the guard is gone before the checks and
        // before the fixture removes its folder.
        ReadOnlyFolder read_only(image.parent_path());
        // Where the folder cannot be made read-only, installing could succeed and the test would
        // prove nothing, so it is skipped.
        if (read_only.why_not()) GTEST_SKIP() << *read_only.why_not();
        failure = updater.install(update, package);
    }
    ASSERT_TRUE(failure);
    // The text must name the image, so that the user can tell which file could not be replaced.
    EXPECT_NE(failure->find(image.string()), std::string::npos) << *failure;
    EXPECT_EQ(read_file(image), "#!/bin/sh\necho old\n");
}

// The package tool gets the verified bytes in a folder of its own, removed afterwards.
TEST_F(UpdaterServer, PackagesGoToThePackageToolThroughPkexec) {
    std::string package = "!<arch>\npackage bytes";
    // Both package kinds follow the same path and differ only in these four values.
    for (auto [bundle, tool, flag, suffix] :
         {std::tuple{Bundle::deb, "dpkg", "-i", ".deb"}, std::tuple{Bundle::rpm, "rpm", "-U", ".rpm"}}) {
        std::vector<std::string> argv;
        std::string seen_bytes;
        mode_t seen_mode = 0;
        // Stands in for pkexec and must look at the file while it is called, because the folder is
        // already removed when install returns. It keeps the arguments, the bytes and the folder's
        // mode for the checks below.
        auto runner = [&](const std::vector<std::string>& a) -> qrt::Expected<int, std::string> {
            argv = a;
            fs::path file = a.back();
            seen_mode = file_mode(file.parent_path());
            seen_bytes = read_file(file);
            return 0;
        };
        auto built = Updater::build(config({bundle, "/usr/bin/quelto-desktop"}, runner));
        ASSERT_TRUE(built);
        qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/new"), key.sign(package)};
        EXPECT_EQ(built->install(update, package), std::nullopt);
        // Stops the test here on a wrong count, since the next lines index the arguments.
        ASSERT_EQ(argv.size(), 4u);
        EXPECT_EQ(argv[0], "pkexec");
        EXPECT_EQ(argv[1], tool);
        EXPECT_EQ(argv[2], flag);
        fs::path file = argv[3];
        EXPECT_EQ(file.filename(), "quelto-desktop-0.8.0" + std::string(suffix));
        // The folder was open to its owner only while the package lay in it, so other users could
        // not swap the file before the tool read it.
        EXPECT_EQ(seen_mode, 0700u);
        EXPECT_EQ(seen_bytes, package);
        EXPECT_FALSE(fs::exists(file.parent_path()));
    }
}

TEST_F(UpdaterServer, PackageToolFailureIsAnError) {
    std::string folder;
    auto runner = [&](const std::vector<std::string>& a) -> qrt::Expected<int, std::string> {
        folder = fs::path(a.back()).parent_path();
        // The tool started but ended with a status other than 0; the number must appear in the
        // failure text.
        return 126;
    };
    auto built = Updater::build(config({Bundle::deb, "/usr/bin/quelto-desktop"}, runner));
    ASSERT_TRUE(built);
    std::string package = "deb";
    qupdate::Update update{"0.8.0", "0.7.5", {}, {}, service_url("/pkg/new"), key.sign(package)};
    auto failure = built->install(update, package);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "the package tool ended with status 126");
    // The temporary folder is removed after a failure just as after a success.
    EXPECT_FALSE(fs::exists(folder));
    // A tool that cannot start at all.
    auto missing = Updater::build(config({Bundle::deb, "/usr/bin/quelto-desktop"},
                                         [](const std::vector<std::string>&) -> qrt::Expected<int, std::string> {
                                             return qrt::unexpected(std::string("could not start pkexec"));
                                         }));
    // The runner's own error is passed on word for word, with no status, as no tool ever ran.
    EXPECT_EQ(missing->install(update, package), "could not start pkexec");
}

// The restarted program learns the old pid from its environment and waits for it to end.
TEST(UpdaterHandover, TakesThePidAndWaitsUntilThatProcessIsGone) {
    // A real child process serves as the old program. It has to run long enough to be seen alive,
    // and the test ends it itself well before the 60 seconds are over.
    pid_t old = ::fork();
    ASSERT_GE(old, 0);
    // If exec fails, the child must leave through _exit: returning would run the rest of the tests
    // a second time in the copy.
    if (old == 0) {
        ::execlp("sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    const std::string name(qupdate::handover_pid_variable);
    ::setenv(name.c_str(), std::to_string(old).c_str(), 1);
    // Taking the pid also removes the variable, so a second call finds nothing and programs
    // started later do not inherit a stale pid.
    auto pid = qupdate::take_replaced_pid();
    EXPECT_EQ(pid, static_cast<long>(old));
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    EXPECT_EQ(qupdate::take_replaced_pid(), std::nullopt);

    // The child still sleeps, so the wait must give up after 100 ms and say so.
    EXPECT_FALSE(qupdate::wait_until_gone(old, std::chrono::milliseconds(100))) << "still running";
    std::thread ender([&] { ::kill(old, SIGTERM); }); // a zombie until reaped: already gone
    // The child is not reaped until the waitpid below, and signal 0 still reaches a zombie; the
    // wait has to recognise that state, or it would run into its 30 seconds.
    EXPECT_TRUE(qupdate::wait_until_gone(old, std::chrono::seconds(30)));
    ender.join();
    ::waitpid(old, nullptr, 0);
    // Now the pid no longer exists at all, the second way a process can be gone.
    EXPECT_TRUE(qupdate::wait_until_gone(old, std::chrono::seconds(30)));

    // Empty text, pid 1, letters, digits with a tail and the test's own pid are all refused;
    // waiting for oneself would never end. The variable must be removed even when its value is
    // useless.
    for (std::string bad : {std::string(), std::string("1"), std::string("abc"), std::string("12x"), std::to_string(::getpid())}) {
        ::setenv(name.c_str(), bad.c_str(), 1);
        EXPECT_EQ(qupdate::take_replaced_pid(), std::nullopt) << bad;
        EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    }
}

} // namespace

// Replaces GoogleTest's usual main, because the server tests need the service host's name and the
// namespace held by the test kit.
int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, qupdate_test::g_namespace);
}
