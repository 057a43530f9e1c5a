# bash completion for prioscope                            -*- shell-script -*-
#
# Common options until "--logic"; after "--logic" its three commands; after
# "--logic run" the console front-end's own options. Theme names come from
# the program's own listing ("prioscope --theme"), read at completion time.

_prioscope_common_options='--help --version --theme --geometry --fullscreen --screenshot
  --verbose --quiet --render-mode --prerender --logging --interval --logic --selftest --threads
  --no-kernel'
_prioscope_console_options='--selftest --threads --no-kernel --help --version --logging --interval --verbose --quiet'
_prioscope_render_modes='immediate dirty retained prerender'

# Theme names from the listing of the program being completed: one line per
# theme, indented by two blanks, the name first.
_prioscope_themes() {
  local program=$1 line
  [[ $program == '~/'* ]] && program=$HOME/${program#'~/'}
  while IFS= read -r line; do
    [[ $line == '  '* ]] || continue
    line=${line#  }
    printf '%s\n' "${line%% *}"
  done < <("$program" --theme 2>/dev/null </dev/null)
}

# File names with the given extension, and directories to walk into.
_prioscope_files() {
  local extension=$1 cur=$2
  local -a dirs files
  compopt -o filenames 2>/dev/null
  mapfile -t dirs < <(compgen -d -- "$cur")
  mapfile -t files < <(compgen -f -X "!*.$extension" -- "$cur")
  COMPREPLY+=("${dirs[@]}" "${files[@]}")
}

# Completes the value of option $1; $2 is the word so far, $3 the program.
# Returns 1 when the option takes no value.
_prioscope_value() {
  local option=$1 cur=$2 program=$3 logic_run=$4
  if [[ $logic_run == yes ]]; then
    case $option in
      --logging) _prioscope_files csv "$cur"; return 0 ;;
      --interval) return 0 ;;
    esac
    return 1
  fi
  case $option in
    --theme) COMPREPLY=($(compgen -W "$(_prioscope_themes "$program")" -- "$cur")) ;;
    --render-mode) COMPREPLY=($(compgen -W "$_prioscope_render_modes" -- "$cur")) ;;
    --logging) _prioscope_files csv "$cur" ;;
    --screenshot) _prioscope_files png "$cur" ;;
    --geometry | --interval) ;;
    *) return 1 ;;
  esac
  return 0
}

_prioscope() {
  local IFS=$' \t\n'
  local cur=${COMP_WORDS[COMP_CWORD]}
  local program=${COMP_WORDS[0]}
  COMPREPLY=()

  # Where "--logic" stands, and whether "run" follows it, before the cursor.
  local i logic_at=0 logic_run=no
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == --logic ]]; then
      logic_at=$i
      break
    fi
    # Skip the value of an option given as "--opt VALUE" or "--opt = VALUE".
    case ${COMP_WORDS[i]} in
      --theme | --geometry | --screenshot | --render-mode | --logging | --interval)
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
          ((i += 2))
        elif [[ ${COMP_WORDS[i]} != --theme || ${COMP_WORDS[i + 1]} != --* ]]; then
          ((i += 1))
        fi
        ;;
    esac
  done
  if ((logic_at > 0)); then
    if ((COMP_CWORD == logic_at + 1)); then
      COMPREPLY=($(compgen -W 'mock selftest run' -- "$cur"))
      return 0
    fi
    [[ ${COMP_WORDS[logic_at + 1]} == run ]] || return 0
    logic_run=yes
  fi

  # The value of an option: "--opt VALUE", "--opt=VALUE" split by bash at
  # the "=" into "--opt" "=" "VALUE", or one word "--opt=VALUE".
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local first=$((logic_at > 0 ? logic_at + 2 : 1))
  if [[ $cur == = ]] && ((COMP_CWORD - 1 >= first)); then
    _prioscope_value "$prev" "" "$program" "$logic_run" && return 0
  elif [[ $prev == = ]] && ((COMP_CWORD - 2 >= first)); then
    _prioscope_value "${COMP_WORDS[COMP_CWORD - 2]}" "$cur" "$program" "$logic_run" && return 0
  elif [[ $cur == --*=* ]]; then
    local option=${cur%%=*}
    if _prioscope_value "$option" "${cur#*=}" "$program" "$logic_run"; then
      COMPREPLY=("${COMPREPLY[@]/#/$option=}")
      return 0
    fi
  elif ((COMP_CWORD - 1 >= first)); then
    _prioscope_value "$prev" "$cur" "$program" "$logic_run" && return 0
  fi

  if [[ $logic_run == yes ]]; then
    COMPREPLY=($(compgen -W "$_prioscope_console_options" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$_prioscope_common_options" -- "$cur"))
  fi
  return 0
}

complete -F _prioscope prioscope
