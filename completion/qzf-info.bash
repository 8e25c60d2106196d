# bash completion for qzf-info: qzf-info [--porcelain | --test | --cat] FILE...
# A word that begins with '-' is one of the options (until "--"); any other
# word is a file name.

_qzf_info()
{
    local cur="${COMP_WORDS[COMP_CWORD]}" i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            --help | --version) return 0 ;;  # nothing follows these
            --) break ;;
        esac
    done
    if [ "$i" -eq "$COMP_CWORD" ] && [[ "$cur" == -?* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--porcelain --test --cat --version --help --' \
            -- "$cur")
        return 0
    fi
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}
complete -F _qzf_info qzf-info
