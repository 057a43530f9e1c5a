# bash completion for prioscope                            -*- shell-script -*-
#
# Common options until "--logic"; after "--logic" its three commands; after
# "--logic run" the console front-end's own options. "--logic" is a command
# only as the first argument the common options pass on to the program
# (after "--selftest", say, it is refused), so it is offered only until such
# an argument stands on the line. Theme names come from the program's own
# listing ("prioscope --theme"), read at completion time.

_prioscope_common_options='--help --version --theme --geometry --fullscreen --screenshot
  --verbose --quiet --render-mode --prerender --logging --interval --selftest --threads
  --no-kernel --json --metrics --watch --details --effective --rt-check --expect --baseline'
_prioscope_console_options='--selftest --threads --no-kernel --json --metrics --watch --details --effective
  --rt-check --expect --baseline --help --version --logging --interval --verbose --quiet'
_prioscope_render_modes='immediate dirty retained prerender'

# The options of the list $1 that the words from index $2 up to the cursor do
# not give already ("--opt=VALUE" and "--opt = VALUE" give --opt), as words
# for compgen -W: each option is offered once a line.
_prioscope_not_given() {
  local option given i word
  for option in $1; do
    given=no
    for ((i = $2; i < COMP_CWORD; i++)); do
      word=${COMP_WORDS[i]%%=*}
      [[ $word == "$option" ]] && given=yes && break
    done
    [[ $given == no ]] && printf '%s ' "$option"
  done
}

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

# Any file name (an expectations file has no extension of its own), and directories.
_prioscope_any_files() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

# Completes the value of option $1; $2 is the word so far, $3 the program.
# Returns 1 when the option takes no value.
_prioscope_value() {
  local option=$1 cur=$2 program=$3 logic_run=$4
  if [[ $logic_run == yes ]]; then
    case $option in
      --logging) _prioscope_files csv "$cur"; return 0 ;;
      --metrics) _prioscope_files prom "$cur"; return 0 ;;
      --expect | --baseline) _prioscope_any_files "$cur"; return 0 ;;
      --interval) return 0 ;;
    esac
    return 1
  fi
  case $option in
    --theme) COMPREPLY=($(compgen -W "$(_prioscope_themes "$program")" -- "$cur")) ;;
    --render-mode) COMPREPLY=($(compgen -W "$_prioscope_render_modes" -- "$cur")) ;;
    --logging) _prioscope_files csv "$cur" ;;
    --metrics) _prioscope_files prom "$cur" ;;
    --expect | --baseline) _prioscope_any_files "$cur" ;;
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

  # Where "--logic" stands, and whether "run" follows it, before the cursor;
  # and whether an argument the common options pass on comes before it.
  local i logic_at=0 logic_run=no passed_on=no
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} == --logic ]]; then
      # Behind a passed-on argument the whole line is refused: nothing to offer.
      [[ $passed_on == yes ]] && return 0
      logic_at=$i
      break
    fi
    case ${COMP_WORDS[i]} in
      # Skip the value of an option given as "--opt VALUE" or "--opt = VALUE".
      --theme | --geometry | --screenshot | --render-mode | --logging | --interval)
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
          ((i += 2))
        elif [[ ${COMP_WORDS[i]} != --theme || ${COMP_WORDS[i + 1]} != --* ]]; then
          ((i += 1))
        fi
        ;;
      --theme=* | --geometry=* | --screenshot=* | --render-mode=* | --logging=* | --interval=*) ;;
      --help | -h | --version | --fullscreen | --verbose | --quiet | --prerender) ;;
      *) passed_on=yes ;;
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
    COMPREPLY=($(compgen -W "$(_prioscope_not_given "$_prioscope_console_options" "$first")" -- "$cur"))
  elif [[ $passed_on == yes ]]; then
    COMPREPLY=($(compgen -W "$(_prioscope_not_given "$_prioscope_common_options" 1)" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(_prioscope_not_given "$_prioscope_common_options" 1) --logic" -- "$cur"))
  fi
  return 0
}

complete -F _prioscope prioscope
