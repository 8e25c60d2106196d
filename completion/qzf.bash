# bash completion for qzf: qzf SOURCE DESTINATION MODE
# The first two words are file names, the third one of the mode letters.

_qzf()
{
    local cur="${COMP_WORDS[COMP_CWORD]}"
    COMPREPLY=()
    case "$COMP_CWORD" in
        1 | 2)
            if declare -F _filedir >/dev/null; then
                _filedir
            else
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            ;;
        3)
            mapfile -t COMPREPLY < <(compgen -W 'c k d' -- "$cur")
            ;;
    esac
    return 0
}
complete -F _qzf qzf
