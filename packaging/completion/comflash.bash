# bash completion for comflash and comflash-emulator.
# The commands and options come from the programs' own --help when <TAB> is
# pressed, so this file never lists an option of its own; the ports for
# --port come from `comflash ports`.
# shellcheck disable=SC2207  # COMPREPLY=($(compgen ...)) is the completion idiom; file names split on
#                             # newlines only (IFS), every other word has no space.

# _comflash_options HELP-TEXT: the option names of the help's option lines.
_comflash_options() {
    sed -n -E 's/^ +(-[^ ]*).*/\1/p; s/^usage: [^ ]+ (.*)/\1/p; s/^ +(\[.*)/\1/p; s/^ +[^ []+ (--help)$/\1/p' <<<"$1" |
        grep -oE -- '(^|[[:space:],[])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,[' | sort -u
}

# _comflash_value PROGRAM COMMAND OPTION CURRENT: fills COMPREPLY with the
# values OPTION takes, and returns 1 when OPTION takes none.
_comflash_value() {
    local program=$1 command=$2 option=$3 cur=$4 choices
    case $option in
    -p | --port)
        local IFS=$'\n'
        # The first word of each line of `comflash ports`: the name for --port.
        COMPREPLY=($(compgen -W "$("$program" ports 2>/dev/null | awk 'NF { print $1 }')" -- "$cur"))
        ;;
    -o | --output | --seg[0-9] | --key-file | --report | --log | --plug | --tty)
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    --dump)
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
        ;;
    *)
        # Only an option name goes into the patterns below: the previous word
        # may be an image path or a value, whose `/` or `.` would break them.
        [[ $option =~ ^--?[A-Za-z0-9][A-Za-z0-9-]*$ ]] || return 1
        # An option whose help line names its choices, as FORMAT:{jsonl,csv}.
        choices=$("$program" "$command" --help 2>/dev/null |
            sed -n -E "s/^ +(-[^ ,]*,)?$option [^ ]*:\\{([^}]*)\\}.*/\\2/p" | tr ',' ' ')
        if [ -n "$choices" ]; then
            COMPREPLY=($(compgen -W "$choices" -- "$cur"))
            return 0
        fi
        # An option shown with a value (--info HEX) takes one we cannot guess.
        "$program" "$command" --help 2>/dev/null | grep -qE -- "^ +(-[^ ,]*,)?$option [A-Z]" || return 1
        COMPREPLY=()
        ;;
    esac
    return 0
}

_comflash() {
    local cur prev words cword program=${COMP_WORDS[0]}
    if declare -F _init_completion >/dev/null; then
        _init_completion -n = || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        -*) ;;
        *) command=${words[i]}; break ;;
        esac
    done
    if [ -z "$command" ]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$(_comflash_options "$("$program" --help 2>/dev/null)")" -- "$cur"))
        else
            # The commands: the names of the help's Subcommands section.
            COMPREPLY=($(compgen -W "$("$program" --help 2>/dev/null |
                sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')" -- "$cur"))
        fi
        return
    fi
    _comflash_value "$program" "$command" "$prev" "$cur" && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_comflash_options "$("$program" "$command" --help 2>/dev/null)")" -- "$cur"))
    else
        # The image arguments of info and flash are files.
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_comflash_emulator() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} program=${COMP_WORDS[0]}
    case $prev in
    --dump)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return ;;
    --log | --tty)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return ;;
    --fault | --waiting-input)
        COMPREPLY=()
        return ;;
    esac
    COMPREPLY=($(compgen -W "$(_comflash_options "$("$program" --help 2>/dev/null)")" -- "$cur"))
}

complete -F _comflash comflash
complete -F _comflash_emulator comflash-emulator
