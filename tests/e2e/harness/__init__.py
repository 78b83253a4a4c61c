"""The end-to-end tests' harness: Windows programs run under Wine in a
virtual X display, their message boxes read and dismissed.

    build      the tools, products and packages the tests need; run_command
    records    what the programs under test write: the probe's records
    display    the Xvfb display of a test process, and its screenshots
    winelog    what Wine's debug channels log: box texts, shell verbs, crashes
    boxes      the stub's box texts, and the watcher of a run's boxes
    templates  the template prefixes, made once and copied for each test
    prefixes   a test's own prefix, and what a run in it gave
    host       the display and templates of one test process: shared()
    cases      the bases of the test cases

Nothing is imported here: a test imports each name from its module.
Standard library only: it runs under Debian's own python3.
"""
