# The two commands a newcomer needs: `make run` and `make test`.
.PHONY: run test deps build test-dev test-asan test-tsan fuzz bench package format clean

JOBS ?= $(shell nproc)

# Let ccache share results between clones of the tree in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

deps:
	@scripts/install-deps

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

# The window, with the stand-in worker beside the app in build/dev/bin. With no
# display the app itself runs headless and prints its control panel's URL.
run: build
	@build/dev/bin/ravilo-worker-ui

test-dev: build
	ctest --preset dev -j $(JOBS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

test: test-dev test-package test-asan test-tsan fuzz test-ui

# The control panel page: npm packages from the lock file (installed again only
# when node_modules is missing or older than the lock), type check, unit tests,
# build, and the browser suite in Debian's Chromium (headless, no display needed).
.PHONY: test-ui
ui/node_modules/.package-lock.json: ui/package-lock.json
	cd ui && npm ci --no-audit --no-fund
	@touch $@

# With the app built (make test builds build/dev first), the real-core browser
# tests start it headless, with the stand-in worker beside it.
test-ui: ui/node_modules/.package-lock.json
	bin=$(CURDIR)/build/dev/bin/ravilo-worker-ui; \
	if [ -x "$$bin" ]; then export ZELM_E2E_BIN="$$bin"; fi; \
	cd ui && npm run typecheck && npm test && npm run build && npm run e2e

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	scripts/bench

# build/release/package/ravilo-worker-ui_<version>_<arch>.deb: the app, its window
# module, its .desktop file, icons, metainfo, manual page and bash completion
# (the stand-in worker is a development tool, not in it), then checked.
package: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target ravilo-worker-ui
	@rm -rf build/release/package
	@cd build/release && cpack --config CPackConfig.cmake -B package >/dev/null
	scripts/check-package build/release/package/*.deb

# The same package made from the dev build that make test has just built: the
# install rules and CPack settings are those of the release package, so this
# checks its contents and metadata without a second, optimised build.
.PHONY: test-package
test-package: build
	@rm -rf build/dev/package
	@cd build/dev && cpack --config CPackConfig.cmake -B package >/dev/null
	scripts/check-package build/dev/package/*.deb

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
