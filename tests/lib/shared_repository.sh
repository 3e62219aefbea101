# SPDX-License-Identifier: Apache-2.0
# The runs and checks that the tests of a repository shared by several clients
# have in common. Sourced after plumbing.sh. A test sets `cli` to the command under
# test, `run_views` to the mount points the runs go through (taken in turn),
# and `check_views` to every way of looking at the same files (the mounts, and
# the folder beneath them where there is one); a case's folder has the same
# name in each view.

readonly header_lines=("Quorvel" "Commands" "new <name> - Creates a new user")

# Succeeds when the file holds the header and then exactly the lines given.
said() {
  local file=$1
  shift
  cmp -s "$file" <(printf '%s\n' "${header_lines[@]}" "$@")
}

# Joins the lines read into one, for a message.
one_line() { tr '\n' ' '; }

# Type, mode and path of each entry below a folder, one a line, sorted.
entries() {
  (cd "$1" && find . -printf '%y %m %p\n' | LC_ALL=C sort)
}

# The tree below a folder as text: its entries, then a digest of each file,
# so that two views of it compare as strings.
tree_state() {
  entries "$1"
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}

# The names in users of a repository folder, hidden ones too, one a line.
names_in_users() {
  find "$1/users" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort
}

# Succeeds when users/NAME in the repository folder is a whole new user,
# nothing more and nothing less; otherwise says what is wrong. The shape is
# in $whole_user.
user_is_whole() {
  local user="$1/users/$2"
  if [[ -L $user || ! -d $user ]]; then
    echo "$user is not a folder"
    return 1
  fi
  if [[ "$(manifest "$user")" != "$whole_user" ]]; then
    echo "$user is not a whole new user:" "$(manifest "$user" | one_line)"
    return 1
  fi
}

# Fails unless users/NAME of the case folder is whole in every view.
expect_whole_everywhere() {
  local folder=$1 name=$2 view why
  # Read here, under the umask that the test sets before its runs.
  [[ -n ${whole_user:-} ]] || whole_user=$(whole_user_manifest)
  for view in "${check_views[@]}"; do
    why=$(user_is_whole "$view/$folder" "$name") || fail "$why"
  done
}

# Fails unless every view shows the same tree of the case folder.
expect_alike_everywhere() {
  local folder=$1 view first
  first=$(tree_state "${check_views[0]}/$folder")
  for view in "${check_views[@]:1}"; do
    [[ "$(tree_state "$view/$folder")" == "$first" ]] ||
      fail "$folder looks different through ${check_views[0]} and $view"
  done
}

# Fails unless users of the case folder holds exactly the names given, one a
# line, in every view; a staging folder left behind is named in the failure.
expect_names_everywhere() {
  local folder=$1 want=$2 view got
  for view in "${check_views[@]}"; do
    got=$(names_in_users "$view/$folder")
    [[ $got == "$want" ]] ||
      fail "$view/$folder/users holds [$(one_line <<<"$got")], not [$(one_line <<<"$want")];" \
        "staging folders: $(staging_details "$view/$folder")"
  done
}

# What each staging folder left in a repository folder holds, for a failure.
staging_details() {
  local staging found=()
  for staging in "$1"/users/.quorvel-staging-*; do
    [[ -e $staging ]] && found+=("${staging##*/} [$(entries "$staging" | one_line)]")
  done
  ((${#found[@]})) || found=(none)
  (IFS=';' && echo "${found[*]}")
}

# Runs `quorvel-cli new NAME` in each FOLDER of the FOLDER NAME pairs given,
# all released at one moment, and waits for them all. Run i leaves its exit
# status in OUT/i.status, and what it wrote in OUT/i.out and OUT/i.err.
run_at_once() {
  local out=$1 gate=$1/gate hold i=0 pids=()
  shift
  mkdir -p "$out"
  mkfifo "$gate"
  # The test holds the gate open for writing until every run has said it is
  # ready; closing it then ends every run's read at the same moment.
  exec {hold}<>"$gate"
  while (($# >= 2)); do
    gated_run "$out/$i" "$1" "$2" "$gate" "$hold" &
    pids+=($!)
    shift 2
    i=$((i + 1))
  done
  if ! wait_for_files "$out" ready "$i"; then
    kill -KILL "${pids[@]}" 2>/dev/null || true
    fail "the runs did not all come to the gate"
  fi
  exec {hold}>&-
  for i in "${!pids[@]}"; do
    if wait "${pids[i]}"; then echo 0; else echo $?; fi >"$out/$i.status"
  done
}

# A run opens the gate for reading before it says it is ready: the open
# returns at once while the test holds its writer, but once the test has
# closed that, an open would wait for a writer that never comes.
gated_run() {
  local out=$1 folder=$2 name=$3 gate=$4 hold=$5 reader
  exec {hold}>&-
  cd "$folder" || exit
  exec {reader}<"$gate"
  : >"$out.ready"
  read -r -u "$reader" _ || true
  exec "$cli" new "$name" </dev/null >"$out.out" 2>"$out.err" {reader}<&-
}

# Waits, up to a minute, until the folder holds COUNT files *.SUFFIX.
wait_for_files() {
  local folder=$1 suffix=$2 count=$3 tries
  for ((tries = 0; tries < 6000; tries++)); do
    (($(find "$folder" -maxdepth 1 -name "*.$suffix" | wc -l) >= count)) &&
      return 0
    sleep 0.01
  done
  return 1
}

# Fails unless run i of OUT ended with the status and said the lines given,
# and wrote nothing to standard output.
expect_run() {
  local run=$1 status=$2
  shift 2
  [[ $(<"$run.status") == "$status" ]] ||
    fail "run ${run##*/} ended with $(<"$run.status"), not $status:" \
      "$(tail -n +4 "$run.err")"
  said "$run.err" "$@" ||
    fail "run ${run##*/} said [$(tail -n +4 "$run.err")], not [$*]"
  [[ ! -s $run.out ]] || fail "run ${run##*/} wrote to standard output"
}

# Makes an empty repository folder of the given name in the first view.
make_repository() {
  mkdir -p "${check_views[0]}/$1/users"
}

# RACERS runs for one name at once, taken in turn through the run views, in
# ROUNDS repositories that hold an empty users: each round, one run makes the
# user and every other says it exists, and no staging folder is left.
race_for_one_name() {
  local label=$1 rounds=$2 racers=$3 round folder i winner jobs
  for ((round = 1; round <= rounds; round++)); do
    folder=race-$round
    make_repository "$folder"
    jobs=()
    for ((i = 0; i < racers; i++)); do
      jobs+=("${run_views[i % ${#run_views[@]}]}/$folder" alice)
    done
    run_at_once "$scratch/runs/$folder" "${jobs[@]}"
    winner=$(grep -lx 0 "$scratch/runs/$folder"/*.status | wc -l)
    ((winner == 1)) ||
      fail "$folder: $winner of $racers runs made alice, not exactly one"
    for ((i = 0; i < racers; i++)); do
      if [[ $(<"$scratch/runs/$folder/$i.status") == 0 ]]; then
        expect_run "$scratch/runs/$folder/$i" 0
      else
        expect_run "$scratch/runs/$folder/$i" 1 "User already exists"
      fi
    done
    expect_whole_everywhere "$folder" alice
    expect_names_everywhere "$folder" alice
    expect_alike_everywhere "$folder"
  done
  ok "$label: $racers racers for one name through ${#run_views[@]} mounts," \
    "$rounds rounds: one winner each, the others \"User already exists\"," \
    "alice whole in every view, no staging folder left"
}

# COUNT runs for as many names at once, taken in turn through the run views,
# in a repository that holds an empty users: all make their user.
distinct_names() {
  local label=$1 count=$2 folder=distinct i jobs=() names
  make_repository "$folder"
  for ((i = 1; i <= count; i++)); do
    jobs+=("${run_views[i % ${#run_views[@]}]}/$folder" "user$i")
  done
  run_at_once "$scratch/runs/$folder" "${jobs[@]}"
  for ((i = 0; i < count; i++)); do
    expect_run "$scratch/runs/$folder/$i" 0
  done
  for ((i = 1; i <= count; i++)); do
    expect_whole_everywhere "$folder" "user$i"
  done
  names=$(for ((i = 1; i <= count; i++)); do echo "user$i"; done | LC_ALL=C sort)
  expect_names_everywhere "$folder" "$names"
  expect_alike_everywhere "$folder"
  ok "$label: $count distinct names at once through ${#run_views[@]} mounts:" \
    "all made, all whole, alike in every view, no staging folder left"
}

# Traces one run that makes NAME in the repository folder, and fails unless
# the rename that refuses to replace was answered EINVAL and the plain rename
# after it moved the user in. Leaves the trace in TRACE.
expect_fallback_rename() {
  local folder=$1 name=$2 trace=$3 renames
  (cd "$folder" && strace -f -qq -o "$trace" -e signal=none \
    -e trace=renameat,renameat2,fsync "$cli" new "$name" 2>/dev/null) ||
    fail "the traced run did not make $name"
  renames=$(grep -E 'rename' "$trace" | one_line)
  grep -Eq 'renameat2\(.*RENAME_NOREPLACE\) = -1 EINVAL' "$trace" ||
    fail "renameat2(RENAME_NOREPLACE) was not answered EINVAL: [$renames]"
  grep -Eq "(^|[[:space:]])renameat\\(.*\"([^\"]*/)?$name\"\\) = 0" "$trace" ||
    fail "no plain renameat moved $name in: [$renames]"
}

# The cases of a repository shared by two client machines, whose mounts are
# the first two run views. Each says what it checked under the label given.

# Runs the command once in a case folder of the given view; `last_run` names
# where its status and what it wrote are kept.
new_in() {
  local view=$1 folder=$2 name=$3
  local run=$scratch/runs/$folder-$name-${view##*/}
  mkdir -p "${run%/*}"
  if (cd "$view/$folder" && "$cli" new "$name" >"$run.out" 2>"$run.err"); then
    echo 0 >"$run.status"
  else
    echo $? >"$run.status"
  fi
  last_run=$run
}

# From an empty folder, the first user makes users and lays itself out
# exactly, and the second mount sees the same tree.
first_user_from_one_mount() {
  local label=$1
  mkdir "${run_views[0]}/layout"
  new_in "${run_views[0]}" layout alice
  expect_run "$last_run" 0
  [[ $(stat -c %a "${run_views[1]}/layout/users") == 755 ]] ||
    fail "users was not made with mode 0755"
  expect_whole_everywhere layout alice
  expect_names_everywhere layout alice
  expect_alike_everywhere layout
  ok "$label: new alice in an empty folder from mount A: users and the exact" \
    "layout (bytes, modes 0755/0644, public empty), seen alike from mount B"
}

# The same user again from the other machine is refused, and changes nothing.
same_user_from_the_other_mount() {
  local label=$1 before
  before=$(tree_state "${run_views[0]}/layout")
  new_in "${run_views[1]}" layout alice
  expect_run "$last_run" 1 "User already exists"
  [[ "$(tree_state "${run_views[0]}/layout")" == "$before" &&
    "$(tree_state "${run_views[1]}/layout")" == "$before" ]] ||
    fail "a refused new alice changed the tree"
  ok "$label: alice made on mount A, new alice from mount B: exit 1," \
    "\"User already exists\", tree unchanged in both views"
}

# The calls the fault cases aim at, from a trace of a run on the mount: sets
# `fsync_after_rename` to the count of fsync calls up to and including the
# flush of users that follows the plain rename.
fallback_path_on_the_mount() {
  local label=$1
  make_repository traced
  expect_fallback_rename "${run_views[0]}/traced" alice "$scratch/traced.strace"
  fsync_after_rename=$(awk '
    /(^|[[:space:]])fsync\(/ { n++; if (moved) { print n; exit } }
    /(^|[[:space:]])renameat\(.* = 0$/ { moved = 1 }
  ' "$scratch/traced.strace")
  [[ -n $fsync_after_rename ]] ||
    fail "no fsync after the plain rename:" \
      "$(one_line <"$scratch/traced.strace")"
  ok "$label: renameat2(RENAME_NOREPLACE) is answered EINVAL, then a plain" \
    "renameat moves the user in; the flush of users after it is fsync" \
    "call $fsync_after_rename"
}

# Kills a run from mount A at one call, checks the tree it leaves, and
# finishes the work with a retry from mount B. A killed run's staging folder
# may stay behind; it is hidden, and blocks nobody.
killed_run() {
  local label=$1 fault=$2 injection=$3 leaves=$4 folder=killed-$5
  local status retry view left
  make_repository "$folder"
  # The shell's own word on the kill goes to the null device with the run's.
  status=$(cd "${run_views[0]}/$folder" && {
    strace -f -qq -o /dev/null -e "inject=$injection" "$cli" new alice &&
      echo 0 || echo $?
  } 2>/dev/null)
  ((status == 128 + 9)) || fail "killed at the $fault: the run ended with $status"
  case $leaves in
    absent)
      for view in "${check_views[@]}"; do
        [[ ! -e $view/$folder/users/alice && ! -L $view/$folder/users/alice ]] ||
          fail "killed at the $fault: alice stands in $view/$folder/users"
      done
      new_in "${run_views[1]}" "$folder" alice
      expect_run "$last_run" 0
      retry="makes her, whole"
      ;;
    whole)
      expect_whole_everywhere "$folder" alice
      new_in "${run_views[1]}" "$folder" alice
      expect_run "$last_run" 1 "User already exists"
      retry="says \"User already exists\""
      ;;
  esac
  expect_whole_everywhere "$folder" alice
  expect_alike_everywhere "$folder"
  left=$(names_in_users "${run_views[0]}/$folder" | grep -c '^\.quorvel-staging-' || true)
  ok "$label: killed on mount A at the $fault: alice $leaves;" \
    "a retry from mount B $retry; alike in both views;" \
    "staging folders left by the killed run: $left"
}

# The killed runs of a shared repository: at the plain rename (the user is
# absent) and at the flush of users after it (the user is whole). Needs
# `fsync_after_rename` from fallback_path_on_the_mount.
killed_runs() {
  local label=$1
  # fault, injection, what the kill leaves, case folder
  killed_run "$label" "plain rename" "renameat:signal=SIGKILL" absent rename
  killed_run "$label" "flush of users after the rename" \
    "fsync:signal=SIGKILL:when=$fsync_after_rename" whole flush
}

# A run from mount A under a limit on file size of 0 fails at its first
# write: one line, and nothing of alice in users in any view; a retry from
# mount B makes her whole.
run_past_the_file_size_limit() {
  local label=$1 folder=file-size
  local run=$scratch/runs/$folder
  make_repository "$folder"
  mkdir -p "${run%/*}"
  # Its standard error is a pipe, which the limit does not reach; the soft
  # limit is set back to write down its status.
  (
    cd "${run_views[0]}/$folder" || exit
    status=0 soft=$(ulimit -S -f)
    ulimit -S -f 0
    "$cli" new alice 2>&1 >"$run.out" </dev/null || status=$?
    ulimit -S -f "$soft"
    echo "$status" >"$run.status"
  ) | cat >"$run.err"
  expect_run "$run" 1 "Could not create user: File too large"
  expect_names_everywhere "$folder" ""
  new_in "${run_views[1]}" "$folder" alice
  expect_run "$last_run" 0
  expect_whole_everywhere "$folder" alice
  expect_alike_everywhere "$folder"
  ok "$label: under a limit on file size of 0 on mount A: exit 1," \
    "\"Could not create user: File too large\", nothing left in users;" \
    "a retry from mount B makes alice whole"
}
