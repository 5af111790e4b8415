# fish completion for Zurozoz-uvidur. Installed as
# share/fish/vendor_completions.d/Zurozoz-uvidur.fish.
#
#   word 1: --about, a directory (mounted cloud) or a syntax file, which may
#           have any name
#   word 2: the harbour directory
#   word 3: one of the three error policies

# How many arguments stand before the one being completed; "about" after
# --about, which takes none.
function __zurozoz_uvidur_position
    set -l words (commandline -opc)
    set -e words[1]
    if test "$words[1]" = --about
        echo about
    else
        count $words
    end
end

complete -c Zurozoz-uvidur -f
complete -c Zurozoz-uvidur -n 'test (__zurozoz_uvidur_position) = 0' -F -a --about -d 'Show the About text'
complete -c Zurozoz-uvidur -n 'test (__zurozoz_uvidur_position) = 1' -a '(__fish_complete_directories)'
complete -c Zurozoz-uvidur -n 'test (__zurozoz_uvidur_position) = 2' \
    -a '--on-error-retry --on-error-skip --on-error-halt'
