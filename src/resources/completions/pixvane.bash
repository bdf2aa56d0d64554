# bash completion for pixvane
_pixvane() {
    local cur prev command
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=${COMP_WORDS[1]}
    case $prev in
        -o|--output)
            if [[ $command == extract || $command == set ]]; then
                COMPREPLY=($(compgen -d -- "$cur"))
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return ;;
        --depths) COMPREPLY=($(compgen -W "32,24,8,4 32 24 8 4" -- "$cur")); return ;;
        --sizes|--png|--source|--name|--background) return ;;
        --for) COMPREPLY=($(compgen -W "windows macos linux web windows,macos,linux,web" -- "$cur")); return ;;
        --sheet|--from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "icon set convert inspect extract --help --version" -- "$cur"))
        [[ $cur != -* ]] && COMPREPLY+=($(compgen -f -- "$cur"))
        return
    fi
    local options
    case $command in
        icon) options="-o --output --depths --sizes --png --modern --source --pad --srgb --optimize --quiet --from --help" ;;
        inspect) options="--sheet --help" ;;
        extract) options="-o --output --force --help" ;;
        set) options="-o --output --for --name --force --stretch --source --background --title --theme --optimize --quiet --help" ;;
        convert) options="--quiet --help" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _pixvane pixvane
