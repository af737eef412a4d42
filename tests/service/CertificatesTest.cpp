// The files of the state folder: permissions, reuse and renewal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "service/Certificates.h"
#include "support/ServiceTesting.h"

using namespace servicetesting;
using testing::HasSubstr;
using vexalive::Certificates;

namespace {

constexpr std::time_t kDay = 86'400;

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

class Certificate : public testing::Test {
protected:
    // Prepares the state folder and sets mMade. Returns the error, if there is one.
    std::string prepare(std::time_t now = std::time(nullptr), const std::string& address = "127.0.0.1") {
        return prepare(mFolder, now, address);
    }
    std::string prepare(const std::string& folder, std::time_t now, const std::string& address) {
        const auto prepared = vexalive::prepareCertificates(folder, address, now);
        mMade = prepared.value_or(Certificates());
        return prepared ? "" : prepared.error().message;
    }
    X509Pointer server() const { return certificateIn(mMade.serverPem); }
    X509Pointer authority() const { return certificateIn(readAll(mCaFile)); }
    bool isSigned() const { return X509_verify(server().get(), X509_get0_pubkey(authority().get())) == 1; }

    const TemporaryFolder mTemporary;
    const std::string mFolder = mTemporary.path() + "/state/vexalive";
    const std::string mCaFile = mFolder + "/ca.pem";
    const std::string mKeyFile = mFolder + "/ca-key.pem";
    const std::string mServerFile = mFolder + "/server.pem";
    const std::string mOtherFolder = mTemporary.path() + "/other";
    Certificates mMade;
};

}  // namespace

TEST_F(Certificate, FilesWithKeysAreForTheirOwnerOnlyWhateverTheUmask) {
    const mode_t before = ::umask(0);
    const std::string error = prepare();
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
    ASSERT_EQ("", prepare());
    const X509Pointer ca = authority();
    const X509Pointer leaf = server();
    ASSERT_TRUE(ca && leaf);
    EXPECT_EQ(3650, daysBetween(X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())));
    EXPECT_EQ(365, daysBetween(X509_get0_notBefore(leaf.get()), X509_get0_notAfter(leaf.get())));
    EXPECT_EQ(1, X509_check_ca(ca.get()));
    EXPECT_EQ(0, X509_check_ca(leaf.get()));
    EXPECT_TRUE(isSigned());
    EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(X509_get0_pubkey(leaf.get())));
    EXPECT_EQ(1, X509_check_host(leaf.get(), "localhost", 0, 0, nullptr));
    EXPECT_EQ(1, X509_check_ip_asc(leaf.get(), "127.0.0.1", 0));
    EXPECT_EQ(1, X509_check_ip_asc(leaf.get(), "::1", 0));
    EXPECT_EQ(0, X509_check_host(leaf.get(), "example.test", 0, 0, nullptr));
}

TEST_F(Certificate, LaterStartsUseTheSameFilesUntilTheServersIsAboutToExpire) {
    const std::time_t now = std::time(nullptr);
    ASSERT_EQ("", prepare(now - 300 * kDay));
    const std::string ca = readAll(mCaFile);
    const std::string first = readAll(mServerFile);
    ASSERT_EQ("", prepare(now));
    EXPECT_EQ(first, mMade.serverPem);
    EXPECT_EQ(first, readAll(mServerFile));

    ASSERT_EQ("", prepare(now + 40 * kDay));
    EXPECT_EQ(ca, readAll(mCaFile));
    EXPECT_NE(first, mMade.serverPem);
    EXPECT_EQ(mMade.serverPem, readAll(mServerFile));
    EXPECT_EQ(0600u, permissionsOf(mServerFile));
    EXPECT_TRUE(isSigned());
}

TEST_F(Certificate, AServerFileThatIsForeignDamagedOrMissingIsReplaced) {
    ASSERT_EQ("", prepare(mOtherFolder, std::time(nullptr), "127.0.0.1"));
    const std::string foreign = mMade.serverPem;
    ASSERT_EQ("", prepare());
    const std::string whole = readAll(mServerFile);
    const std::optional<std::string> contents[] = {foreign,
                                                   "",
                                                   "not PEM",
                                                   whole.substr(0, whole.size() / 2),
                                                   whole.substr(0, whole.find("-----BEGIN PRIVATE KEY")),
                                                   std::nullopt};
    for (const auto& content : contents) {
        content ? writeAll(mServerFile, *content) : static_cast<void>(std::filesystem::remove(mServerFile));
        EXPECT_EQ("", prepare());
        EXPECT_EQ(mMade.serverPem, readAll(mServerFile));
        EXPECT_NE(foreign, mMade.serverPem);
        EXPECT_THAT(mMade.serverPem, HasSubstr("PRIVATE KEY"));
        EXPECT_TRUE(isSigned());
    }
}

TEST_F(Certificate, AnotherAddressIsAddedToTheNames) {
    ASSERT_EQ("", prepare());
    EXPECT_EQ(0, X509_check_ip_asc(server().get(), "127.0.0.2", 0));
    ASSERT_EQ("", prepare(std::time(nullptr), "127.0.0.2"));
    EXPECT_EQ(1, X509_check_ip_asc(server().get(), "127.0.0.2", 0));
    EXPECT_EQ(1, X509_check_ip_asc(server().get(), "127.0.0.1", 0));
}

TEST_F(Certificate, AnUnusableAuthorityIsReportedWithARemedyAndNeverReplaced) {
    const std::time_t now = std::time(nullptr);
    ASSERT_EQ("", prepare(mOtherFolder, now, "127.0.0.1"));
    const struct {
        std::string file;
        std::optional<std::string> content;  // none: the file is removed
        mode_t mode;
        std::time_t now;
        const char* error;
        const char* remedy;
    } rows[] = {
        {mCaFile, "not PEM", 0600, now, "ca.pem is damaged", "remove"},
        {mKeyFile, "not PEM", 0600, now, "ca-key.pem is damaged", "remove"},
        {mKeyFile, std::nullopt, 0, now, "ca-key.pem is missing", "remove"},
        {mKeyFile, readAll(mOtherFolder + "/ca-key.pem"), 0600, now, "does not belong to", "remove"},
        {mServerFile, std::nullopt, 0, now + 3650 * kDay, "expired", "remove"},
        {mKeyFile, readAll(mOtherFolder + "/ca-key.pem"), 0640, now, "can be read by others", "chmod 600"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove_all(mFolder);
        ASSERT_EQ("", prepare());
        ASSERT_EQ(0, ::unlink(row.file.c_str()));
        if (row.content) {
            writeAll(row.file, *row.content);
            ASSERT_EQ(0, ::chmod(row.file.c_str(), row.mode));
        }
        const std::string authority = row.file == mCaFile ? "not PEM" : readAll(mCaFile);
        const std::string error = prepare(row.now);
        EXPECT_THAT(error, HasSubstr(row.error));
        EXPECT_THAT(error, HasSubstr(row.remedy));
        EXPECT_EQ(authority, readAll(mCaFile));
    }
}

TEST_F(Certificate, AKeyWithoutItsCertificateIsReplaced) {
    ASSERT_EQ("", prepare());
    ASSERT_EQ(0, ::unlink(mCaFile.c_str()));
    EXPECT_EQ("", prepare());
    EXPECT_TRUE(isSigned());
}

TEST_F(Certificate, AFolderThatCannotBeMadeIsReportedByName) {
    const std::string file = mTemporary.path() + "/file";
    writeAll(file, "");
    for (const std::string& folder : {file, file + "/below"}) {
        const std::string error = prepare(folder, std::time(nullptr), "127.0.0.1");
        EXPECT_THAT(error, HasSubstr(file));
        EXPECT_THAT(error, HasSubstr("Not a directory"));
    }
}

TEST_F(Certificate, ConcurrentStartsAgreeOnOnePair) {
    std::vector<std::future<vexalive::Result<Certificates>>> starts;
    for (int start = 0; start < 8; ++start) {
        starts.push_back(std::async(std::launch::async, [this] {
            return vexalive::prepareCertificates(mFolder, "127.0.0.1", std::time(nullptr));
        }));
    }
    std::set<std::string> pems;
    for (auto& start : starts) {
        mMade = start.get().value();
        pems.insert(mMade.serverPem);
    }
    EXPECT_EQ(1u, pems.size());
    EXPECT_TRUE(isSigned());
}

TEST(StateFolder, FollowsTheEnvironment) {
    const auto set = [](const char* name, const std::optional<std::string>& value) {
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    };
    const auto valueOf = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto state = valueOf("XDG_STATE_HOME");
    const auto home = valueOf("HOME");
    const struct {
        std::optional<std::string> state;
        std::optional<std::string> home;
        const char* folder;
    } rows[] = {{"/somewhere", "/home/someone", "/somewhere/vexalive"},
                {"relative", "/home/someone", "/home/someone/.local/state/vexalive"},
                {std::nullopt, "/home/someone", "/home/someone/.local/state/vexalive"},
                {std::nullopt, std::nullopt, ""}};
    for (const auto& row : rows) {
        set("XDG_STATE_HOME", row.state);
        set("HOME", row.home);
        EXPECT_EQ(row.folder, vexalive::defaultStateFolder());
    }
    set("XDG_STATE_HOME", state);
    set("HOME", home);
}
