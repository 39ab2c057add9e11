int unit_placeholder;
