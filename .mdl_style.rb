# The Markdown rules that the documents keep: all of markdownlint's (Debian's
# ruby-mdl), with these changes.
all
# Prose is wrapped at 80 columns; a table row or a line of code shows a
# whole command, or a line as the programs print it, and is not wrapped.
rule 'MD013', ignore_code_blocks: true, tables: false
# Code is fenced, so that its kind (sh, text, cpp) shows.
rule 'MD046', style: :fenced
