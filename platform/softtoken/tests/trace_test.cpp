#include "fixture.h"

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvalen::plugin::softtoken::testing {

namespace {

/// A trace line: library, process, function, fields, result (and whether it was injected).
const std::regex
    traceLine(R"(^(\S+) pid=([0-9]+) (C_\w+)((?: [a-z-]+=\S+)*) rv=0x([0-9a-f]+)( injected)?$)");

struct Traced
{
    std::string library;
    std::string pid;
    std::string function;
    std::string fields;
    std::string result;
};

std::vector<Traced> parse(const std::vector<std::string> &lines)
{
    std::vector<Traced> calls;
    for (const auto &line : lines) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, traceLine)) << "not a whole line: " << line;
        if (!match.empty()) {
            calls.push_back({match[1], match[2], match[3], match[4], match[5]});
        }
    }
    return calls;
}

class SoftTokenTraceTest : public SoftTokenTest
{
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        trace_ = work() + "/trace.log";
        traceTo(trace_);
    }

    std::string trace_;
};

TEST_F(SoftTokenTraceTest, ASessionsCallsAppearInOrderWithTheirResultsAndNoSecret)
{
    makeToken(0, "Rutoken ECP", "traced", "1001");
    const std::string keyFile = work() + "/key.pem";
    openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", keyFile});
    admin({"import-key", "--slot", "0", "--key", keyFile, "--id", "k1"},
          std::string(userPin) + "\n");
    const std::string privateDer = openssl({"pkey", "-in", keyFile, "-outform", "DER"});
    ASSERT_FALSE(privateDer.empty());

    const std::string library = moduleCopy("librtpkcs11ecp.so");
    std::string signature;
    CK_OBJECT_HANDLE key = 0;
    CK_SESSION_HANDLE handle = 0;
    {
        CK_C_INITIALIZE_ARGS arguments{};
        arguments.flags = CKF_OS_LOCKING_OK;
        CK_RV initialized = CKR_OK;
        Pkcs11Library loaded(library, &arguments, initialized);
        ASSERT_EQ(initialized, CKR_OK);
        Pkcs11Session session(loaded, 0);
        handle = session.handle();
        ASSERT_EQ(session.login(userPin), CKR_OK);
        EXPECT_EQ(session.login(""), CKR_USER_ALREADY_LOGGED_IN);
        static const CK_ULONG privateClass = CKO_PRIVATE_KEY;
        const auto keys =
            session.find({ulongAttribute(CKA_CLASS, privateClass), bytesAttribute(CKA_ID, "k1")});
        ASSERT_EQ(keys.size(), 1u);
        key = keys[0];
        EXPECT_EQ(session.attribute(key, CKA_ID), "k1");
        EXPECT_EQ(session.digest(CKM_GOSTR3411_12_256, "data").size(), 32u);
        signature = session.sign(CKM_GOSTR3410, key, std::string(32, 'h'));
        EXPECT_EQ(signature.size(), 64u);
    }

    const auto calls = parse(lines(trace_));
    std::vector<std::string> sequence;
    for (const auto &call : calls) {
        EXPECT_EQ(call.library, "librtpkcs11ecp.so");
        if (sequence.empty()
            || sequence.back() != call.function + " " + call.fields + " " + call.result) {
            sequence.push_back(call.function + call.fields + " rv=0x" + call.result);
        }
    }
    const std::string h = std::to_string(handle);
    const std::string k = std::to_string(key);
    const std::vector<std::string> expected{
        "C_GetFunctionList rv=0x0",
        "C_Initialize flags=0x2 callbacks=0 rv=0x0",
        "C_OpenSession slot=0 flags=0x6 opened=" + h + " rv=0x0",
        "C_Login session=" + h + " user=1 pin=given rv=0x0",
        "C_Login session=" + h + " user=1 pin=empty rv=0x100",
        "C_FindObjectsInit session=" + h + " types=0x0,0x102 rv=0x0",
    };
    ASSERT_GE(sequence.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + expected.size()),
              expected);
    const std::vector<std::string> tail{
        "C_SignInit session=" + h + " mechanism=0x1201 parameter=0 key=" + k + " rv=0x0",
        "C_Sign session=" + h + " length=32 buffer=0 rv=0x0",
        "C_Sign session=" + h + " length=32 buffer=1 rv=0x0",
        "C_CloseSession session=" + h + " rv=0x0",
        "C_Finalize rv=0x0",
    };
    ASSERT_GE(sequence.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(sequence.end() - tail.size(), sequence.end()), tail);
    // Reading, finding and digesting in between, in the order they were made.
    std::vector<std::string> functions;
    for (const auto &call : calls) {
        if (functions.empty() || functions.back() != call.function) {
            functions.push_back(call.function);
        }
    }
    const std::vector<std::string> middle{"C_FindObjectsInit",
                                          "C_FindObjects",
                                          "C_FindObjectsFinal",
                                          "C_GetAttributeValue",
                                          "C_DigestInit",
                                          "C_Digest",
                                          "C_SignInit"};
    EXPECT_NE(std::search(functions.begin(), functions.end(), middle.begin(), middle.end()),
              functions.end());

    // No PIN, private key or signature anywhere in the trace or under the root.
    std::vector<std::string> searched = rootFiles();
    searched.push_back(readFile(trace_));
    for (const auto &bytes : searched) {
        EXPECT_EQ(bytes.find(userPin), std::string::npos);
        EXPECT_EQ(bytes.find(soPin), std::string::npos);
        EXPECT_EQ(bytes.find(privateDer), std::string::npos);
        EXPECT_EQ(bytes.find(privateDer.substr(privateDer.size() - 32)), std::string::npos);
        EXPECT_EQ(bytes.find(signature), std::string::npos);
    }
}

TEST_F(SoftTokenTraceTest, CopiesAndProcessesSharingOneTraceLeaveOnlyWholeLines)
{
    makeToken(0, "Rutoken ECP", "r", "1");
    makeToken(1, "JaCarta GOST 2.0", "j", "2");
    makeToken(2, "ESMARTToken GOST", "e", "3");
    const std::vector<std::string> names{
        "librtpkcs11ecp.so", "libjcPKCS11-2.so", "libisbc_pkcs11_main.so"};
    std::vector<std::unique_ptr<Pkcs11Library>> copies;
    for (const auto &name : names) {
        copies.push_back(std::make_unique<Pkcs11Library>(moduleCopy(name)));
        ASSERT_TRUE(copies.back()->loaded());
    }
    // A second process, forked before the threads start, loads its own copy and writes to
    // the same trace meanwhile.
    const std::string otherCopy = moduleCopy("libother_client.so");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void *module = ::dlopen(otherCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto *getList =
            module != nullptr
                ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"))
                : nullptr;
        CK_FUNCTION_LIST *functions = nullptr;
        if (getList == nullptr || getList(&functions) != CKR_OK
            || functions->C_Initialize(nullptr) != CKR_OK) {
            ::_exit(1);
        }
        for (int i = 0; i < 300; ++i) {
            CK_ULONG count = 0;
            functions->C_GetSlotList(CK_TRUE, nullptr, &count);
        }
        functions->C_Finalize(nullptr);
        ::_exit(0);
    }
    std::vector<std::thread> threads;
    for (const auto &copy : copies) {
        threads.emplace_back([functions = copy->functions()] {
            for (int i = 0; i < 300; ++i) {
                CK_ULONG count = 0;
                functions->C_GetSlotList(CK_TRUE, nullptr, &count);
                CK_TOKEN_INFO info;
                functions->C_GetTokenInfo(0, &info);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    copies.clear();

    const auto calls = parse(lines(trace_));
    std::set<std::string> libraries;
    std::set<std::string> processes;
    for (const auto &call : calls) {
        libraries.insert(call.library);
        processes.insert(call.pid);
    }
    EXPECT_EQ(libraries.size(), 4u); // the three copies and the writer's module
    EXPECT_GE(processes.size(), 2u);
    // Each module: C_GetFunctionList, C_Initialize, its calls, C_Finalize.
    EXPECT_EQ(calls.size(), 3 * 600u + 300u + 4 * 3u);
}

TEST_F(SoftTokenTraceTest, AnUnusableTraceChangesNothing)
{
    makeToken(0, "Rutoken ECP", "r", "1");
    for (const std::string &path :
         {work(), work() + "/missing/trace.log", std::string("/dev/null")}) {
        traceTo(path);
        Pkcs11Library loaded(SOFTTOKEN_MODULE);
        ASSERT_TRUE(loaded.loaded()) << path;
        EXPECT_EQ(loaded.slots(), std::vector<CK_SLOT_ID>{0}) << path;
    }
}

} // namespace

} // namespace orvalen::plugin::softtoken::testing
