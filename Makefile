# Everything a newcomer needs: `make run` builds the app optimised and starts it, `make
# test` builds every program checked by AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test there, once. Both install what is missing first (scripts/setup.sh).

BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
# Tests mostly wait on their peers (browsers, servers, the clock): on a small machine
# they run at least four at a time.
TEST_JOBS ?= $(shell n=$(JOBS); [ "$$n" -ge 4 ] || n=4; echo $$n)

# Sanitizer settings: any finding fails its test. Leaks are reported, except those of
# the GTK/WebKit/GLib stack that the display tests load (tests/sanitizers/lsan.supp).
SAN_DIR := $(CURDIR)/tests/sanitizers
ASAN_ENV := ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$(SAN_DIR)/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SAN_DIR)/tsan.supp
# Under ThreadSanitizer: the run time, the HTTP transport, session, DevTools, cookie
# sync, local server and desktop headless tests, and the concurrent libraries' own: the
# browser monitor, the launch engine, the login assistant, the attached accounts, the
# passkeys, the access policy, the agent runtime (identity, spawn, install, skills), the
# mail pull, the control server and the remote machines, and the command surface: the
# control client, the Playwright runner and the browser agent; and the child processes,
# the loopback server and the command-line program.
TSAN_TESTS := libs/runtime/runtime_test libs/http/http_test libs/session/session_test libs/cdp/cdp_test \
	libs/sync-engine/sync_engine_test libs/account-claim/account_claim_test \
	libs/cookie-sync/cookie_sync_test libs/launch/launch_local_server_test apps/desktop/desktop_test \
	libs/launch/launch_monitor_test libs/launch/launch_engine_test libs/login-assistant/login_assistant_test \
	libs/attached-accounts/attached_accounts_test libs/passkeys/passkeys_test \
	libs/access-policy/access_policy_test \
	libs/agent-runtime/agent_runtime_singleton_test libs/agent-runtime/agent_runtime_install_test \
	libs/mail-pull/mail_pull_parse_test libs/mail-pull/mail_pull_imap_test libs/mail-pull/mail_pull_loop_test \
	libs/control-server/control_server_test libs/vm-ssh/vm_ssh_test \
	libs/control-client/control_client_test libs/playwright-runner/playwright_runner_test \
	libs/browser-agent/browser_agent_test \
	libs/process/process_test libs/loopback-server/loopback_server_test apps/cli/cli_program_test

.PHONY: all setup configure build test test-asan tsan run bench clean

all: build

setup:
	bash scripts/setup.sh

# The normal (optimised) build, for `make run` and `make bench`; `make test` does not
# build it. Line tables only: backtraces keep their files and lines, and compiling and
# linking full debug tables costs a clean build a third of its time. Warnings are not
# errors here: the checked build of `make test` fails on any warning, but this build
# optimises, and a newer compiler's warning about optimised code must not keep the app
# from building on a user's machine.
configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVORLIX_WERROR=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The checked builds compile without optimisation and with line tables only: they are
# for finding faults, and on a two-core machine optimising them costs more than the
# tests gain. Their libraries are shared: unoptimised and instrumented, a static copy of
# them in every test program made the build tree three times as large and its links
# the longest steps of the build. Warnings are errors there (the CMake default).
# They pack the front end of the normal build when there is one (it is the same bundle)
# rather than build their own.
SAN_CMAKE = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVORLIX_BUILD_BENCH=OFF -DVORLIX_SHARED_LIBS=ON \
	-DVORLIX_FRONTEND_BUILD="$(if $(wildcard $(BUILD)/build.ninja),$(abspath $(BUILD)))"

# Every test runs once, in the build checked by AddressSanitizer and
# UndefinedBehaviorSanitizer (all programs, the apps included; no benchmarks): a clean
# build and run of all tests stays within CI's time on a two-core machine only when the
# tree is compiled once. `make test-asan` is the same.
test: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVORLIX_SANITIZE=address,undefined $(SAN_CMAKE)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS)

test-asan: test

tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVORLIX_SANITIZE=thread $(SAN_CMAKE)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	set -e; for t in $(TSAN_TESTS); do echo "== $$t"; $(TSAN_ENV) $(TSAN_BUILD)/$$t --gtest_brief=1; done

run: build
	bash scripts/install-desktop-entry.sh $(BUILD)/apps/desktop/vorlix-seller
	$(BUILD)/apps/desktop/vorlix-seller

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
