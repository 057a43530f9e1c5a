# prioscope: make build | make run | make check | make test | make bench | make fuzz
#            make install | make uninstall | make deb | make format-check | make deps
# The targets install missing Debian packages first (as root), or print the
# command to do so and stop. The program alone is built in build/, the tests
# in build-test/, so that neither configures the other's directory.

BUILD_DIR  ?= build
TEST_DIR   ?= build-test
ASAN_DIR   ?= build-asan
TSAN_DIR   ?= build-tsan
BENCH_DIR  ?= build-bench
FUZZ_DIR   ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
# The tests labelled "timing" run the program against the clock (its 2 s
# capture, its sample interval, stops at random moments): they run after the
# others, this many at a time (a quarter of JOBS, at least 1), so that the
# rest of the suite does not crowd them.
TIMING_JOBS ?= $(shell n=$(JOBS); echo $$((n / 4 > 1 ? n / 4 : 1)))
PREFIX     ?= /usr/local
DEB_DIR    ?= build-deb

BUILD_PACKAGES = cmake g++ make libx11-dev
TEST_PACKAGES  = $(BUILD_PACKAGES) libgtest-dev clang libclang-rt-14-dev xvfb xfonts-base \
                 xdotool libpng-dev pngcheck procps util-linux mount x11-utils \
                 groff man-db desktop-file-utils prometheus-node-exporter prometheus
# The benchmarks start their own Xvfb and fonts, read /proc through the
# program's libraries (ps, pidstat and strace for comparison); no GoogleTest, no libpng.
BENCH_PACKAGES = $(BUILD_PACKAGES) libbenchmark-dev strace procps sysstat xvfb xfonts-base
# libclang-rt-14-dev holds clang 14's libFuzzer runtime (libclang_rt.fuzzer).
FUZZ_PACKAGES  = $(BUILD_PACKAGES) clang libclang-rt-14-dev libpng-dev
DEB_PACKAGES   = $(TEST_PACKAGES) build-essential dpkg-dev debhelper lintian
# clang-format 14 (Debian 12) checks the layout of the C++ sources (make format-check, CI).
FORMAT_PACKAGES = clang-format
ALL_PACKAGES   = $(sort $(BUILD_PACKAGES) $(TEST_PACKAGES) $(BENCH_PACKAGES) $(FUZZ_PACKAGES) \
                        $(DEB_PACKAGES) $(FORMAT_PACKAGES))

.PHONY: build run check test bench fuzz fuzz-build clean install uninstall deb format-check
.PHONY: deps deps-build deps-test deps-bench deps-fuzz deps-deb deps-format

# Every test of build directory $(2) with environment $(1) and the extra ctest
# selection $(3): first all but the "timing" ones, JOBS at a time, then those.
define run_tests
	$(1) ctest --test-dir $(2) -j $(JOBS) $(3) -LE '^timing$$' --output-on-failure
	$(1) ctest --test-dir $(2) -j $(TIMING_JOBS) -L '^timing$$' --output-on-failure --no-tests=error
endef

define ensure_packages
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	  else \
	    echo "missing packages:$$missing"; \
	    echo "run: sudo apt-get update && sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi
endef

# Every package any target below needs.
deps:
	$(call ensure_packages,$(ALL_PACKAGES))

deps-build:
	$(call ensure_packages,$(BUILD_PACKAGES))

deps-test:
	$(call ensure_packages,$(TEST_PACKAGES))

deps-bench:
	$(call ensure_packages,$(BENCH_PACKAGES))

deps-fuzz:
	$(call ensure_packages,$(FUZZ_PACKAGES))

deps-deb:
	$(call ensure_packages,$(DEB_PACKAGES))

deps-format:
	$(call ensure_packages,$(FORMAT_PACKAGES))

build: deps-build
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRIOSCOPE_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target prioscope

run: build
	./$(BUILD_DIR)/prioscope

# The quick loop: one plain build with the tests, and the whole suite once
# (the "timing" tests last, TIMING_JOBS at a time).
check: deps-test
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRIOSCOPE_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	$(call run_tests,,$(TEST_DIR))

# The full gate: make check, then the whole suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the GUI, sampler and stop tests and the
# monitor tests (the threaded scan) under ThreadSanitizer (in each pass the
# "timing" tests last, TIMING_JOBS at a time), then every fuzz
# target over its seed corpus and 5 s of new inputs. Any sanitizer report
# fails its test.
test: check
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DPRIOSCOPE_SANITIZE=address -DPRIOSCOPE_TESTS=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(call run_tests,ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1,$(ASAN_DIR))
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRIOSCOPE_SANITIZE=thread -DPRIOSCOPE_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	$(call run_tests,TSAN_OPTIONS=halt_on_error=1:exitcode=66,$(TSAN_DIR),-L '^(gui|monitor)$$' --no-tests=error)
	$(MAKE) --no-print-directory fuzz-build
	fuzz/run.sh $(FUZZ_DIR) 5 scratch

# Fails when a tracked C++ source under src/, tests/, bench/ or fuzz/ differs
# from what clang-format makes of it with .clang-format (nothing is rewritten).
# Outside a git checkout every .cpp and .h file there is checked.
FORMAT_DIRS = src tests bench fuzz
format-check: deps-format
	@if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  git ls-files -z -- $(foreach d,$(FORMAT_DIRS),'$(d)/*.cpp' '$(d)/*.h'); \
	else \
	  find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.h' \) -print0; \
	fi | xargs -0 --no-run-if-empty clang-format --dry-run --Werror
	@echo "format-check: clang-format finds nothing to change"

# The libFuzzer targets (fuzz/), built with clang, ASan and UBSan.
fuzz-build: deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRIOSCOPE_SANITIZE=fuzzer \
	  -DPRIOSCOPE_FUZZ=ON -DPRIOSCOPE_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# Every target side by side for FUZZ_SECONDS seconds; what they find stays in $(FUZZ_DIR)/corpus.
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) keep

bench: deps-bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DPRIOSCOPE_TESTS=OFF -DPRIOSCOPE_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b" || exit 1; }; done; true

# Installs under $(PREFIX) (default /usr/local), below $(DESTDIR) when set.
# CMake lists every installed file in $(BUILD_DIR)/install_manifest.txt;
# cmake/install.sh records DESTDIR and PREFIX beside it (install_location.txt).
install: build
	cmake/install.sh "$(BUILD_DIR)" "$(PREFIX)" "$(DESTDIR)"

# Removes exactly the files of the last `make install`, as its manifest lists
# them, below the DESTDIR it recorded, then the package's own doc directory
# once empty. A DESTDIR or PREFIX given here that differs from the recorded one
# is refused (cmake/uninstall.sh); the default PREFIX counts as not given.
uninstall:
	@cmake/uninstall.sh "$(BUILD_DIR)" \
	  $(if $(filter undefined,$(origin DESTDIR)),,"DESTDIR=$(DESTDIR)") \
	  $(if $(filter undefined file,$(origin PREFIX)),,"PREFIX=$(PREFIX)")

# The Debian package, built from a copy of the tree in $(DEB_DIR)/ so that the
# tree stays clean; the .deb, .buildinfo and .changes end up in $(DEB_DIR)/.
# lintian must report no error and no warning (informational tags are shown).
deb: deps-deb
	rm -rf $(DEB_DIR)
	mkdir -p $(DEB_DIR)/prioscope
	tar -cf - --exclude=./.git --exclude='./build*' --exclude='./obj-*' . | tar -xf - -C $(DEB_DIR)/prioscope
	cd $(DEB_DIR)/prioscope && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL dpkg-buildpackage -us -uc -b -j$(JOBS)
	lintian --info --display-info --fail-on error,warning $(DEB_DIR)/prioscope_*.changes
	@ls -1 $(DEB_DIR)/*.deb

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(ASAN_DIR) $(TSAN_DIR) $(BENCH_DIR) $(FUZZ_DIR) $(DEB_DIR)
