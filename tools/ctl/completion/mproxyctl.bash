# bash completion for mproxyctl                              -*- shell-script -*-
# Commands, their options, and identities and plug-ins of the running
# proxies (asked from `mproxyctl ps` and `mproxyctl plugins`, quietly).

_mproxyctl_proxies() {
  # "APP SERVER" pairs of the proxies this user can see.
  "$1" --json ps 2>/dev/null | grep -o '"app":"[^"]*","server":"[^"]*"' |
    sed 's/"app":"\([^"]*\)","server":"\([^"]*\)"/\1 \2/'
}

_mproxyctl() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else  # without the bash-completion package
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${words[cword]}
    prev=${words[cword - 1]}
  fi
  local ctl=${words[0]}
  local commands="ps funcs status threads call watch output metrics serve-metrics plugins help"
  local global_opts="--app --server --json --csv --timeout --help --version --pid"

  # The command: the first word that is not an option or an option's value.
  local i cmd=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --app | --server | --timeout | --interval | --count | --duration | --lines | --format | --listen | --pid) ((i++)) ;;
      -*) ;;
      *) cmd=${words[i]}; break ;;
    esac
  done

  case $prev in
    --app)
      COMPREPLY=($(compgen -W "$(_mproxyctl_proxies "$ctl" | cut -d' ' -f1 | sort -u)" -- "$cur"))
      return ;;
    --server)
      COMPREPLY=($(compgen -W "$(_mproxyctl_proxies "$ctl" | cut -d' ' -f2 | sort -u)" -- "$cur"))
      return ;;
    --format)
      COMPREPLY=($(compgen -W "openmetrics prometheus" -- "$cur"))
      return ;;
    --listen)
      COMPREPLY=($(compgen -W "127.0.0.1:9464" -- "$cur"))
      return ;;
    --timeout | --interval | --count | --duration | --lines | --pid)
      return ;;
  esac

  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global_opts" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  local opts="--help"
  case $cmd in
    watch) opts+=" --interval --count"; [[ $cur != -* ]] && COMPREPLY=($(compgen -W "status threads" -- "$cur")) ;;
    output) opts+=" --duration --lines --force" ;;
    metrics) opts+=" --format" ;;
    serve-metrics) opts+=" --listen" ;;
    plugins) opts+=" --functions" ;;
    call) opts+=" --force" ;;
    help) [[ $cur != -* ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts $global_opts" -- "$cur"))
  elif [[ $cmd == call || $cmd == plugins ]] && [[ ${words[cword - 1]} == "$cmd" ]]; then
    # The plug-in: those the process's host carries.
    local plugins
    plugins=$("$ctl" --json plugins 2>/dev/null | grep -o '\["[^"]*"' | tr -d '["')
    COMPREPLY=($(compgen -W "${plugins:-mproxy echo clock work host}" -- "$cur"))
  fi
}
complete -F _mproxyctl mproxyctl
