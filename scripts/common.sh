# What the scripts share, sourced by each of them (not a script to run).

# Runs a command and shows its output only when it fails.
quiet() {
    local out
    if ! out=$("$@" 2>&1); then
        printf '%s\n' "$out" >&2
        return 1
    fi
}
