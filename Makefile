# prioscope: make build | make run | make test | make bench
# The targets install missing Debian packages first (as root), or print the
# command to do so and stop.

BUILD_DIR  ?= build
ASAN_DIR   ?= build-asan
TSAN_DIR   ?= build-tsan
BENCH_DIR  ?= build-bench
JOBS       ?= $(shell nproc)

BUILD_PACKAGES = cmake g++ make libx11-dev
TEST_PACKAGES  = $(BUILD_PACKAGES) libgtest-dev clang libclang-rt-14-dev xvfb xfonts-base \
                 xdotool libpng-dev pngcheck procps util-linux x11-utils
BENCH_PACKAGES = $(TEST_PACKAGES) libbenchmark-dev strace

.PHONY: build run test bench deps-build deps-test deps-bench clean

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

deps-build:
	$(call ensure_packages,$(BUILD_PACKAGES))

deps-test:
	$(call ensure_packages,$(TEST_PACKAGES))

deps-bench:
	$(call ensure_packages,$(BENCH_PACKAGES))

build: deps-build
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRIOSCOPE_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target prioscope

run: build
	./$(BUILD_DIR)/prioscope

# The whole suite, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the GUI, sampler and stop tests and the
# monitor tests (the threaded scan) under ThreadSanitizer. Any sanitizer report fails its test.
test: deps-test
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRIOSCOPE_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DPRIOSCOPE_SANITIZE=address -DPRIOSCOPE_TESTS=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRIOSCOPE_SANITIZE=thread -DPRIOSCOPE_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 ctest --test-dir $(TSAN_DIR) -j $(JOBS) -L '^(gui|monitor)$$' --output-on-failure --no-tests=error

bench: deps-bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DPRIOSCOPE_TESTS=OFF -DPRIOSCOPE_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b" || exit 1; }; done; true

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(BENCH_DIR)
