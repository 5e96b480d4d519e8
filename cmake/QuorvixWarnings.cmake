# Warnings for every target of the project; -Werror stays off so that a newer
# compiler never breaks a user's build.
add_compile_options(-Wall -Wextra -Wpedantic)
