"""Fixtures every end-to-end file can use; a file's own fixture of the same name holds
for that file."""

import pytest


@pytest.fixture(scope="module")
def browser_pool():
    from page_harness import BrowserPool

    with BrowserPool() as pool:
        yield pool


@pytest.fixture
def browser(browser_pool):
    """The page tests' browser with no page open, started once for a file."""
    with browser_pool.lend() as b:
        yield b
