// The files of the state folder: permissions, reuse and renewal.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "service/Certificates.h"
#include "support/ServiceTesting.h"

using namespace servicetesting;
using vexalive::Certificates;

namespace {

constexpr std::time_t kDay = 86'400;

// The error, empty if there was none.
std::string prepare(const std::string& folder, Certificates& certificates, std::time_t now = std::time(nullptr),
                    const std::string& address = "127.0.0.1") {
    const auto prepared = vexalive::prepareCertificates(folder, address, now);
    certificates = prepared.value_or(Certificates());
    return prepared ? "" : prepared.error().message;
}

mode_t permissionsOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
    return status.st_mode & 0777;
}

using X509Pointer = std::unique_ptr<X509, decltype(&X509_free)>;

X509Pointer certificateIn(const std::string& pem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> reader(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                           &BIO_free);
    return X509Pointer(PEM_read_bio_X509(reader.get(), nullptr, nullptr, nullptr), &X509_free);
}

int daysBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(1, ASN1_TIME_diff(&days, &seconds, from, to));
    return days;
}

bool isSignedBy(X509* certificate, X509* authority) {
    return X509_verify(certificate, X509_get0_pubkey(authority)) == 1;
}

class Certificate : public testing::Test {
protected:
    const TemporaryFolder mTemporary;
    const std::string mFolder = mTemporary.path() + "/state/vexalive";
    const std::string mCaFile = mFolder + "/ca.pem";
    const std::string mKeyFile = mFolder + "/ca-key.pem";
    const std::string mServerFile = mFolder + "/server.pem";
    Certificates mMade;
};

}  // namespace

TEST_F(Certificate, FilesWithKeysAreForTheirOwnerOnlyWhateverTheUmask) {
    const mode_t before = ::umask(0);
    const std::string error = prepare(mFolder, mMade);
    ::umask(before);

    EXPECT_EQ("", error);
    EXPECT_EQ(0700u, permissionsOf(mTemporary.path() + "/state"));
    EXPECT_EQ(0700u, permissionsOf(mFolder));
    EXPECT_EQ(0600u, permissionsOf(mKeyFile));
    EXPECT_EQ(0600u, permissionsOf(mServerFile));
    EXPECT_EQ(0644u, permissionsOf(mCaFile));
    EXPECT_EQ(std::string::npos, readAll(mCaFile).find("PRIVATE KEY"));
    EXPECT_EQ(mCaFile, mMade.caFile);
}

TEST_F(Certificate, TheAuthorityLastsTenYearsAndTheServerOne) {
    ASSERT_EQ("", prepare(mFolder, mMade));

    const X509Pointer authority = certificateIn(readAll(mCaFile));
    const X509Pointer server = certificateIn(mMade.serverPem);
    ASSERT_TRUE(authority && server);
    EXPECT_EQ(3650, daysBetween(X509_get0_notBefore(authority.get()), X509_get0_notAfter(authority.get())));
    EXPECT_EQ(365, daysBetween(X509_get0_notBefore(server.get()), X509_get0_notAfter(server.get())));
    EXPECT_EQ(1, X509_check_ca(authority.get()));
    EXPECT_EQ(0, X509_check_ca(server.get()));
    EXPECT_TRUE(isSignedBy(server.get(), authority.get()));
    EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(X509_get0_pubkey(server.get())));
    EXPECT_EQ(1, X509_check_host(server.get(), "localhost", 0, 0, nullptr));
    EXPECT_EQ(1, X509_check_ip_asc(server.get(), "127.0.0.1", 0));
    EXPECT_EQ(1, X509_check_ip_asc(server.get(), "::1", 0));
    EXPECT_EQ(0, X509_check_host(server.get(), "example.test", 0, 0, nullptr));
}

TEST_F(Certificate, LaterStartsUseTheSameFiles) {
    ASSERT_EQ("", prepare(mFolder, mMade));
    const std::string authority = readAll(mCaFile);
    const std::string server = readAll(mServerFile);

    Certificates again;
    ASSERT_EQ("", prepare(mFolder, again));

    EXPECT_EQ(authority, readAll(mCaFile));
    EXPECT_EQ(server, readAll(mServerFile));
    EXPECT_EQ(server, again.serverPem);
}

TEST_F(Certificate, AServerCertificateAboutToExpireIsRenewedUnderTheSameAuthority) {
    const std::time_t now = std::time(nullptr);
    ASSERT_EQ("", prepare(mFolder, mMade, now - 300 * kDay));
    const std::string authority = readAll(mCaFile);
    const std::string server = readAll(mServerFile);

    Certificates unchanged;
    ASSERT_EQ("", prepare(mFolder, unchanged, now));
    EXPECT_EQ(server, unchanged.serverPem);
    Certificates renewed;
    ASSERT_EQ("", prepare(mFolder, renewed, now + 40 * kDay));

    EXPECT_EQ(authority, readAll(mCaFile));
    EXPECT_NE(server, renewed.serverPem);
    EXPECT_EQ(renewed.serverPem, readAll(mServerFile));
    EXPECT_EQ(0600u, permissionsOf(mServerFile));
    EXPECT_TRUE(isSignedBy(certificateIn(renewed.serverPem).get(), certificateIn(authority).get()));
}

TEST_F(Certificate, AServerFileThatIsForeignDamagedOrMissingIsReplaced) {
    Certificates foreign;
    ASSERT_EQ("", prepare(mTemporary.path() + "/other", foreign));
    ASSERT_EQ("", prepare(mFolder, mMade));
    const std::string whole = readAll(mServerFile);
    const std::optional<std::string> contents[] = {foreign.serverPem,
                                                   "",
                                                   "not PEM",
                                                   whole.substr(0, whole.size() / 2),
                                                   whole.substr(0, whole.find("-----BEGIN PRIVATE KEY")),
                                                   std::nullopt};
    for (const auto& content : contents) {
        content ? writeAll(mServerFile, *content) : static_cast<void>(std::filesystem::remove(mServerFile));
        EXPECT_EQ("", prepare(mFolder, mMade));
        EXPECT_EQ(mMade.serverPem, readAll(mServerFile));
        EXPECT_NE(foreign.serverPem, mMade.serverPem);
        EXPECT_NE(std::string::npos, mMade.serverPem.find("PRIVATE KEY"));
        EXPECT_TRUE(isSignedBy(certificateIn(mMade.serverPem).get(), certificateIn(readAll(mCaFile)).get()));
    }
}

TEST_F(Certificate, AnotherAddressIsAddedToTheNames) {
    ASSERT_EQ("", prepare(mFolder, mMade));
    EXPECT_EQ(0, X509_check_ip_asc(certificateIn(mMade.serverPem).get(), "127.0.0.2", 0));

    Certificates further;
    ASSERT_EQ("", prepare(mFolder, further, std::time(nullptr), "127.0.0.2"));
    EXPECT_EQ(1, X509_check_ip_asc(certificateIn(further.serverPem).get(), "127.0.0.2", 0));
    EXPECT_EQ(1, X509_check_ip_asc(certificateIn(further.serverPem).get(), "127.0.0.1", 0));
}

TEST_F(Certificate, AnUnusableAuthorityIsReportedWithARemedyAndNeverReplaced) {
    const std::string other = mTemporary.path() + "/other";
    ASSERT_EQ("", prepare(other, mMade));
    const std::time_t now = std::time(nullptr);
    const struct {
        std::string file;
        std::optional<std::string> content;  // none: removed
        mode_t mode;
        std::time_t now;
        const char* error;
        const char* remedy;
    } rows[] = {
        {mCaFile, "not PEM", 0600, now, "ca.pem is damaged", "remove"},
        {mKeyFile, "not PEM", 0600, now, "ca-key.pem is damaged", "remove"},
        {mKeyFile, std::nullopt, 0, now, "ca-key.pem is missing", "remove"},
        {mKeyFile, readAll(other + "/ca-key.pem"), 0600, now, "does not belong to", "remove"},
        {mServerFile, std::nullopt, 0, now + 3650 * kDay, "expired", "remove"},
        {mKeyFile, readAll(other + "/ca-key.pem"), 0640, now, "can be read by others", "chmod 600"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove_all(mFolder);
        ASSERT_EQ("", prepare(mFolder, mMade));
        ASSERT_EQ(0, ::unlink(row.file.c_str()));
        if (row.content) {
            writeAll(row.file, *row.content);
            ASSERT_EQ(0, ::chmod(row.file.c_str(), row.mode));
        }
        const std::string authority = row.file == mCaFile ? "not PEM" : readAll(mCaFile);
        const std::string error = prepare(mFolder, mMade, row.now);
        EXPECT_NE(std::string::npos, error.find(row.error)) << error;
        EXPECT_NE(std::string::npos, error.find(row.remedy)) << error;
        EXPECT_EQ(authority, readAll(mCaFile));
    }
}

TEST_F(Certificate, AKeyWithoutItsCertificateIsAnInterruptedStartAndMadeAnew) {
    ASSERT_EQ("", prepare(mFolder, mMade));
    ASSERT_EQ(0, ::unlink(mCaFile.c_str()));
    EXPECT_EQ("", prepare(mFolder, mMade));
    EXPECT_TRUE(isSignedBy(certificateIn(mMade.serverPem).get(), certificateIn(readAll(mCaFile)).get()));
}

TEST_F(Certificate, AFolderThatCannotBeMadeIsReportedByName) {
    const std::string file = mTemporary.path() + "/file";
    writeAll(file, "");
    for (const std::string& folder : {file, file + "/below"}) {
        const std::string error = prepare(folder, mMade);
        EXPECT_NE(std::string::npos, error.find(file)) << error;
        EXPECT_NE(std::string::npos, error.find("Not a directory")) << error;
    }
}

TEST_F(Certificate, StartsAtTheSameTimeAgreeOnOnePair) {
    constexpr size_t kStarts = 8;
    std::vector<Certificates> made(kStarts);
    std::vector<std::string> errors(kStarts);
    std::vector<std::thread> threads;
    for (size_t each = 0; each < kStarts; ++each) {
        threads.emplace_back([&, each] { errors[each] = prepare(mFolder, made[each]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t each = 0; each < kStarts; ++each) {
        EXPECT_EQ("", errors[each]);
        EXPECT_EQ(made[0].serverPem, made[each].serverPem);
    }
    EXPECT_TRUE(isSignedBy(certificateIn(made[0].serverPem).get(), certificateIn(readAll(mCaFile)).get()));
}

TEST(StateFolder, FollowsTheEnvironment) {
    const auto set = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
    const auto valueOf = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto state = valueOf("XDG_STATE_HOME");
    const auto home = valueOf("HOME");
    const struct {
        const char* state;
        const char* home;
        const char* folder;
    } rows[] = {{"/somewhere", "/home/someone", "/somewhere/vexalive"},
                {"relative", "/home/someone", "/home/someone/.local/state/vexalive"},
                {nullptr, "/home/someone", "/home/someone/.local/state/vexalive"},
                {nullptr, nullptr, ""}};
    for (const auto& row : rows) {
        set("XDG_STATE_HOME", row.state);
        set("HOME", row.home);
        EXPECT_EQ(row.folder, vexalive::defaultStateFolder());
    }
    set("XDG_STATE_HOME", state ? state->c_str() : nullptr);
    set("HOME", home ? home->c_str() : nullptr);
}
