#!/usr/bin/env bash
# Builds the tree with clang and sanitizers and runs the tests under them.
#
#   bash scripts/sanitize.sh asan [ctest args]   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                                the whole suite, in ${BUILD_DIR:-build-asan}
#   bash scripts/sanitize.sh tsan [ctest args]   ThreadSanitizer, the tests that use threads,
#                                                in ${BUILD_DIR:-build-tsan}
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:?usage: sanitize.sh asan|tsan [ctest args]}
shift

# The tests that run work on more than one thread and hand it over through the standard
# library's and Boost's primitives, which ThreadSanitizer sees: the session cache, the chunk
# store's background removal, the frame channel's wake-up, the session instance across
# threads, the token core's shared caches, the XML libraries' guards and documents on several
# threads, the soft token's concurrent sessions, the registry's shared cache and the user
# key's concurrent first use; and the executables that hold them.
tsan_tests='^(Session\.|SessionCache|ChunkStore|FrameChannel\.|TokenTest\.|XmlPlatformGuard\.|XmlPlatformKeep\.|XmlDocument\.DocumentsOnSeveralThreads|SoftTokenConcurrencyTest\.|CryptoRegistryTest\.Concurrent|DataProtection\.Concurrent)'
# The tests whose threads meet through Qt, run apart: the whole GUI library's tests (the
# worker, the dialog jobs run for a worker, the signing and PIN dialogs, the editions run in a
# child process) and the HTTP posts. Debian's Qt and GLib are not built with ThreadSanitizer
# and order their threads with futexes it cannot see. Our code marks each of its own
# hand-overs (libs/shared/thread_handover.h); tsan.supp names the one left inside Qt's
# templates; and this run ignores the memory calls (memcpy, malloc, free) that Qt's and
# GLib's own code makes, whose order lies wholly inside those libraries.
tsan_qt_tests='^(CertificateLoaderTest|CertificateMenuTest|CertificateTextsTest|CivoraSigningDialogTest|Dialog|DialogLifecycle|DisabledButtonLook|DocumentLocateTest|ElementLocate|Fonts|GuiRegistry|GuiRegistryInstance|GuiRegistryInstanceAlone|GuiRegistryResources|OutsideText|PinDialog|PortalEdition|PortalEditionAlone|PortalKeysAndDocuments|PortalKeysAndDocumentsAlone|ProgressWrapper|Quit|QuitAlone|Screenshots|Secret|ShowPinDialog|SigningDialog|SigningDialogKeys|SignedOutcome|SignedOutcomeAlone|SigningRequestFileParams|SigningRequestTest|TextHelpers|TranslatedTexts|TranslatedTextsAlone|Worker|WorkerAndDialog|WorkerHandlers|HttpPost)\.'
tsan_targets=(session_tests nmh_module_tests cryptoki_tests xml_document_tests softtoken_tests
              crypto_core_tests winapi_tests ui_tests shared_tests xml_platform_keep_tests)

case "$kind" in
    asan)
        sanitize=address,undefined
        build_dir=${BUILD_DIR:-build-asan}
        select=()
        ;;
    tsan)
        sanitize=thread
        build_dir=${BUILD_DIR:-build-tsan}
        select=(-R "${TSAN_TESTS:-$tsan_tests}")
        ;;
    *) echo "sanitize.sh: unknown kind '$kind' (asan or tsan)" >&2; exit 2 ;;
esac

# Every instrumented process reads the suppressions, also those the tests run as another user
# (uid 65534), who may not enter a checkout in a private folder: they read a copy in a folder
# anyone may read, removed when this script ends.
supp=$(mktemp -d)
trap 'rm -rf "$supp"' EXIT
cp "$root"/scripts/sanitizers/*.supp "$supp"/
chmod 755 "$supp"
chmod 644 "$supp"/*.supp
# Set before the build too: test discovery runs every test executable.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:suppressions=$supp/asan.supp
export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPLUGIN_SANITIZE="$sanitize" >/dev/null
if [ "$kind" = tsan ]; then
    # Only the executables of the chosen tests, plus the host and modules they start.
    cmake --build "$build_dir" -j"${JOBS:-$(nproc)}" --target "${tsan_targets[@]}"
else
    cmake --build "$build_dir" -j"${JOBS:-$(nproc)}"
fi

status=0
ctest --test-dir "$build_dir" --output-on-failure -j"${JOBS:-$(nproc)}" "${select[@]}" "$@" || status=$?
if [ "$kind" = tsan ] && [ -z "${TSAN_TESTS:-}" ]; then
    TSAN_OPTIONS=$TSAN_OPTIONS:ignore_noninstrumented_modules=1 \
        ctest --test-dir "$build_dir" --output-on-failure -j"${JOBS:-$(nproc)}" \
            -R "$tsan_qt_tests" "$@" || status=$?
fi
exit "$status"
