# bash completion for mproxyctl                              -*- shell-script -*-
# Commands and options come from the program's own help (`mproxyctl --help`,
# `mproxyctl help COMMAND`), so they follow the program; the identities of
# the running proxies from `mproxyctl --json ps`, the plug-ins from
# `mproxyctl --json plugins`, all asked quietly.

# The help of the program $1 (of command $2 when given).
_mproxyctl_help() {
  if [[ -n ${2-} ]]; then "$1" help "$2" 2>/dev/null; else "$1" --help 2>/dev/null; fi
}

# The options in a help text (standard input).
_mproxyctl_options() {
  grep -oE -- '^ +(-h,)?--[a-z][a-z-]*' | sed -E 's/^ +(-h,)?//'
}

# The options in a help text that take a value: the option that begins the
# line, not those its "Needs: --all" names.
_mproxyctl_valued() {
  grep -E -- '^ +(-h,)?--[a-z][a-z-]* [A-Z]' | grep -vE -- '^ +(-h,)?--[a-z-]+ (Excludes|Needs):' |
    _mproxyctl_options | sort -u
}

# The plug-ins of the proxy that the options given ($2...) choose, one a line:
# the plugin_id of each row; nothing when no one proxy answers.
_mproxyctl_plugins() {
  local ctl=$1; shift
  "$ctl" "$@" --json --json-rows=object plugins 2>/dev/null | grep -oE '"plugin_id":"[^"]*"' |
    sed -E 's/"plugin_id":"([^"]*)"/\1/'
}

# "APP SERVER" pairs of the proxies this user can see.
_mproxyctl_proxies() {
  "$1" --json ps 2>/dev/null | grep -oE '"app":"[^"]*","server":"[^"]*"' |
    sed -E 's/"app":"([^"]*)","server":"([^"]*)"/\1 \2/'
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
  local global_help commands valued
  global_help=$(_mproxyctl_help "$ctl")
  commands=$(sed -n '/^Subcommands:/,$p' <<<"$global_help" | grep -oE '^  [a-z][a-z-]*' | tr -d ' ')
  [[ -n $commands ]] || commands="ps funcs status threads call plugins watch output metrics serve-metrics serve broker-config help"

  # The command: the first word that is neither an option nor an option's
  # value; |args|: how many such words follow it; |chosen|: the options on
  # the line that choose the proxy, for the queries below.
  local i cmd="" cmd_help="" args=0
  local -a chosen=()
  valued=" $(_mproxyctl_valued <<<"$global_help" | tr '\n' ' ') "
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --app=?* | --server=?* | --pid=?*) chosen+=("${words[i]}") ;;
      --app | --server | --pid)
        # "--app=X" is three words where "=" breaks words (no bash-completion).
        if [[ ${words[i + 1]-} == "=" ]]; then
          ((i + 2 < cword)) && chosen+=("${words[i]}=${words[i + 2]}")
          ((i += 2))
        else
          ((i + 1 < cword)) && chosen+=("${words[i]}=${words[i + 1]}")
          ((i += 1))
        fi ;;
      --*=*) ;;
      -*) [[ $valued == *" ${words[i]} "* ]] && ((i += 1)) ;;
      *)
        if [[ -z $cmd ]]; then
          cmd=${words[i]}
          cmd_help=$(_mproxyctl_help "$ctl" "$cmd")
          valued+="$(_mproxyctl_valued <<<"$cmd_help" | tr '\n' ' ') "
        else
          ((args += 1))
        fi ;;
    esac
  done

  # The value of an option: "--opt value" or "--opt=value".
  local option=""
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    cur=${cur#*=}
  elif [[ $prev == --* && $valued == *" $prev "* ]]; then
    option=$prev
  fi
  if [[ -n $option ]]; then
    local values=""
    case $option in
      --app) values=$(_mproxyctl_proxies "$ctl" | cut -d' ' -f1 | sort -u) ;;
      --server) values=$(_mproxyctl_proxies "$ctl" | cut -d' ' -f2 | sort -u) ;;
      --listen) [[ $cmd == serve ]] && values="127.0.0.1:9465" || values="127.0.0.1:9464" ;;
      --token-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
      *)  # a choice the help lists as {a,b}
        values=$(grep -E -- "^ +(-h,)?$option " <<<"$global_help"$'\n'"$cmd_help" | grep -oE '\{[^}]*\}' |
                 tr -d '{}' | tr ',' ' ') ;;
    esac
    COMPREPLY=($(compgen -W "$values" -- "$cur"))
    return
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_mproxyctl_options <<<"$global_help"$'\n'"$cmd_help" | sort -u)" -- "$cur"))
    return
  fi
  case $cmd in
    "") COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    watch) COMPREPLY=($(compgen -W "status threads" -- "$cur")) ;;
    call | plugins)
      # The plug-in, the first argument: those the process's host carries.
      if ((args == 0)); then
        local plugins
        plugins=$(_mproxyctl_plugins "$ctl" "${chosen[@]}")
        COMPREPLY=($(compgen -W "${plugins:-mproxy echo clock work host}" -- "$cur"))
      fi ;;
  esac
}
complete -F _mproxyctl mproxyctl
