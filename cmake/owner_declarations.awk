# awk -f owner_declarations.awk <files>   (used by check_owners.cmake)
#   Prints "<file>:<line>:<declaration>" for each declaration that may hold
#   an object and does not end on the line it starts on: a `static` one in a
#   function or class, or one at namespace scope (code here does not indent
#   namespaces, so it starts the line), either after attributes. The lines
#   that follow are joined to the first, without their indent, up to the one
#   that holds a `;` or ends in `{` (a body), four lines at most; the check
#   then reads the joined text as it reads one line.
function ends(line) { return line ~ /;/ || line ~ /\{[[:space:]]*$/ }
function unindented(line) { sub(/^[[:space:]]+/, "", line); return line }
FNR == 1 { joining = 0 }
joining {
  text = text " " unindented($0)
  if (ends($0) || ++count >= 4) {
    print FILENAME ":" start ":" text
    joining = 0
  }
  next
}
!ends($0) && ($0 ~ /^[[:space:]]+(\[\[[^]]*\]\][[:space:]]*)*static / ||
              $0 ~ /^(\[\[[^]]*\]\][[:space:]]*)*((static|inline) )*[_[:alpha:]][_[:alnum:]:<>,*& ]*( [*&]?[_[:alpha:]][_[:alnum:]]*[[:space:]]*(\(.*)?)?$/) {
  joining = 1
  start = FNR
  text = $0
  count = 1
}
