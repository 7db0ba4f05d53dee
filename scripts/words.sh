# The scripts' lines for people, in the reader's language: sourced by
# thread-demos, run.sh and explore.sh, which print through the gettext and
# eval_gettext it defines. The catalogues are the layer's (domain
# thread-demos): installed, this file lies in share/thread-demos beside
# share/locale; in the tree, in scripts/ beside the builds, where the build
# whose catalogues were made last is taken (an older build's may lack the
# newest lines). English is the source and the fallback.
export TEXTDOMAIN=thread-demos
words_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TEXTDOMAINDIR="$words_here/../locale"
if ! compgen -G "$TEXTDOMAINDIR/*/LC_MESSAGES/thread-demos.mo" >/dev/null; then
    words_newest=""
    for words_mo in "$words_here"/../build/*/platform/kernel/locale/*/LC_MESSAGES/thread-demos.mo; do
        [[ -e $words_mo && ( -z $words_newest || $words_mo -nt $words_newest ) ]] && words_newest=$words_mo
    done
    [[ -z $words_newest ]] || TEXTDOMAINDIR="${words_newest%/*/LC_MESSAGES/thread-demos.mo}"
    unset words_mo words_newest
fi
export TEXTDOMAINDIR
unset words_here
# gettext.sh's eval_gettext would read a text that begins with an option's
# name as an option of its own: these two take every text as a text.
words_tool="$(command -v gettext || true)"
if [[ -n $words_tool ]] && command -v envsubst >/dev/null; then
    gettext() { "$words_tool" -- "$1"; }
    eval_gettext() { "$words_tool" -- "$1" | (export PATH $(envsubst --variables -- "$1"); envsubst -- "$1"); }
else
    # Without gettext the lines stay English, their $names filled in.
    gettext() { printf '%s' "$1"; }
    eval_gettext() {
        local _rest=$1 _done=""
        while [[ $_rest =~ ^([^\$]*)\$([A-Za-z_][A-Za-z0-9_]*)(.*)$ ]]; do
            _done+=${BASH_REMATCH[1]}${!BASH_REMATCH[2]:-}
            _rest=${BASH_REMATCH[3]}
        done
        printf '%s' "$_done$_rest"
    }
fi
